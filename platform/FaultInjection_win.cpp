#include "platform/FaultInjection.h"

#include <QtGlobal>

#include <windows.h>

namespace FaultInjection {

namespace {

// The exit code that QProcess::kill() gives the processes it ends, which QProcess (the
// fault tests' harness) reports as a crash, as it reports SIGKILL on Linux.
constexpr UINT killedExitCode = 0xf291;

// Counts the calls of one hook and kills the process at the call its variable names.
void countTowards(const char *variable, const wchar_t *wideVariable, int &killAt, int &done)
{
    if (killAt < 0) {
        killAt = qEnvironmentVariableIntValue(variable);
        // The C runtime's copy and the process's environment block, which
        // CreateProcess and ShellExecute hand to started programs, are two things.
        qunsetenv(variable);
        SetEnvironmentVariableW(wideVariable, nullptr);
    }
    // TerminateProcess on itself: no exit handlers, no destructors, no buffered
    // output flushed, as after a kill or a power cut.
    if (killAt > 0 && ++done == killAt)
        TerminateProcess(GetCurrentProcess(), killedExitCode);
}

} // namespace

void journalledStepDone()
{
    static int killAt = -1;
    static int done = 0;
    countTowards("PELMORA_TEST_KILL_AFTER_MOVE", L"PELMORA_TEST_KILL_AFTER_MOVE", killAt, done);
}

void copyWritten()
{
    static int killAt = -1;
    static int done = 0;
    countTowards("PELMORA_TEST_KILL_DURING_COPY", L"PELMORA_TEST_KILL_DURING_COPY", killAt, done);
}

bool hardLinksRefused()
{
    return qEnvironmentVariableIntValue("PELMORA_TEST_NO_HARD_LINKS") == 1;
}

} // namespace FaultInjection
