// A process that installs the crash handler and then faults in the way its argument
// names, so that each kind of fault can be watched from outside. The dump goes to
// "crash.dmp" and the log to "crash.log", both in the working directory.

#include "app/CrashDump.h"
#include "platform/CrashHandler.h"

#include <QDir>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

namespace {

volatile int sink;
volatile int recursionGuard = 1;

void writeThroughNull()
{
    volatile int *nowhere = nullptr;
    *nowhere = 1;
}

// Each frame keeps a buffer alive across the call, so the compiler can neither turn
// the recursion into a loop nor drop the frames.
int recurse(int depth)
{
    volatile char frame[512];
    frame[0] = char(depth);
    if (recursionGuard == 0)
        return 0;
    return recurse(depth + 1) + frame[0];
}

void divideByZero()
{
    // Both operands unknown to the compiler: 1 / x alone is folded into compares.
    volatile int dividend = 7;
    volatile int zero = 0;
    sink = dividend / zero;
}

void touchBeyondFileEnd()
{
    // A shared mapping of an empty file: reading it is a bus error, not a segfault.
    char name[] = "/tmp/crash-helper-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        std::abort();
    unlink(name);
    void *page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED)
        std::abort();
    sink = *static_cast<volatile char *>(page);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: crash_helper segv|overflow|abort|raise|fpe|ill|bus|thread\n");
        return 2;
    }
    const bool installed = CrashHandler::install(
        QStringLiteral("crash.dmp"), QDir::current().absoluteFilePath(QStringLiteral("crash.log")),
        CrashHandler::Texts{CrashDump::savedText, CrashDump::createFailedText, CrashDump::writeFailedText,
                            CrashDump::libraryMissingText, CrashDump::entryMissingText});
    if (!installed) {
        std::fprintf(stderr, "the crash handler could not be installed\n");
        return 3;
    }

    const char *mode = argv[1];
    if (std::strcmp(mode, "segv") == 0)
        writeThroughNull();
    else if (std::strcmp(mode, "overflow") == 0)
        sink = recurse(0);
    else if (std::strcmp(mode, "abort") == 0)
        std::abort();
    else if (std::strcmp(mode, "raise") == 0)
        std::raise(SIGSEGV); // sent, not a fault: nothing runs the faulting code again
    else if (std::strcmp(mode, "fpe") == 0)
        divideByZero();
    else if (std::strcmp(mode, "ill") == 0)
        __builtin_trap();
    else if (std::strcmp(mode, "bus") == 0)
        touchBeyondFileEnd();
    else if (std::strcmp(mode, "thread") == 0)
        std::thread(writeThroughNull).join();
    else
        return 2;
    std::fprintf(stderr, "still alive after %s\n", mode);
    return 4;
}
