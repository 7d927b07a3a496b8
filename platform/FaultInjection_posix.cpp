#include "platform/FaultInjection.h"

#include <QByteArray>
#include <QtGlobal>

#include <csignal>

namespace FaultInjection {

namespace {

// Counts the calls of one hook and kills the process at the call its variable names.
void countTowards(const char *variable, int &killAt, int &done)
{
    if (killAt < 0) {
        killAt = qEnvironmentVariableIntValue(variable);
        qunsetenv(variable);
    }
    if (killAt > 0 && ++done == killAt)
        std::raise(SIGKILL);
}

} // namespace

void journalledStepDone()
{
    static int killAt = -1;
    static int done = 0;
    countTowards("PELMORA_TEST_KILL_AFTER_MOVE", killAt, done);
}

void copyWritten()
{
    static int killAt = -1;
    static int done = 0;
    countTowards("PELMORA_TEST_KILL_DURING_COPY", killAt, done);
}

bool hardLinksRefused()
{
    return qEnvironmentVariableIntValue("PELMORA_TEST_NO_HARD_LINKS") == 1;
}

} // namespace FaultInjection
