#include "platform/FaultInjection.h"

#include <QtGlobal>

#include <windows.h>

namespace FaultInjection {

namespace {
// The exit code that QProcess::kill() gives the processes it ends, which QProcess (the
// fault tests' harness) reports as a crash, as it reports SIGKILL on Linux.
constexpr UINT killedExitCode = 0xf291;
} // namespace

void journalledStepDone()
{
    static const int killAfter = [] {
        const int steps = qEnvironmentVariableIntValue("PELMORA_TEST_KILL_AFTER_MOVE");
        // The C runtime's copy and the process's environment block, which
        // CreateProcess and ShellExecute hand to started programs, are two things.
        qunsetenv("PELMORA_TEST_KILL_AFTER_MOVE");
        SetEnvironmentVariableW(L"PELMORA_TEST_KILL_AFTER_MOVE", nullptr);
        return steps;
    }();
    static int done = 0;
    // TerminateProcess on itself: no exit handlers, no destructors, no buffered
    // output flushed, as after a kill or a power cut.
    if (killAfter > 0 && ++done == killAfter)
        TerminateProcess(GetCurrentProcess(), killedExitCode);
}

} // namespace FaultInjection
