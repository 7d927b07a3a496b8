#include "platform/FaultInjection.h"

#include <QByteArray>
#include <QtGlobal>

#include <csignal>

namespace FaultInjection {

void journalledStepDone()
{
    static const int killAfter = [] {
        const int steps = qEnvironmentVariableIntValue("PELMORA_TEST_KILL_AFTER_MOVE");
        qunsetenv("PELMORA_TEST_KILL_AFTER_MOVE");
        return steps;
    }();
    static int done = 0;
    if (killAfter > 0 && ++done == killAfter)
        std::raise(SIGKILL);
}

} // namespace FaultInjection
