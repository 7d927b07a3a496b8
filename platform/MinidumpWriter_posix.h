#pragma once

#include <signal.h>
#include <ucontext.h>

// The minidump of a crash, laid out the way breakpad writes Linux minidumps so that
// LLDB and the Windows debuggers open it: system info, the exception, the faulting
// thread with its registers and stack (also in the memory list, where debuggers look
// memory up), the loaded ELF images with their build ids (so a debugger finds the
// matching binaries), and /proc/self/maps.
class MinidumpWriter {
public:
    // At install time: the system facts that every dump carries.
    static void prepare();
    // From inside the signal handler, one thread at a time: writes the dump of `signal`
    // into `fd`, with system calls and memory set aside beforehand only. False when a
    // write failed.
    static bool write(int fd, int signal, const siginfo_t *info, const ucontext_t *context);
};
