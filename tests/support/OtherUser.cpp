/*
 * Runs programs as nobody by putting setpriv and its identity options in front of their command
 * line. run() is start() plus a wait and a check of the result; unavailable() tests beforehand for
 * superuser rights, setpriv and the user.
 */
#include "OtherUser.h"

#include <QStandardPaths>

#include <pwd.h>
#include <unistd.h>

namespace {
// --clear-groups drops the supplementary groups inherited from the superuser, and the closing --
// keeps setpriv from reading the program's arguments as its own.
const QStringList identity{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                           QStringLiteral("--clear-groups"), QStringLiteral("--")};
}

QString OtherUser::unavailable()
{
    if (::geteuid() != 0)
        return QStringLiteral("acting as another user needs the superuser");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("setpriv (util-linux) is not installed");
    if (::getpwnam("nobody") == nullptr)
        return QStringLiteral("there is no user nobody");
    return QString();
}

uid_t OtherUser::uid()
{
    const passwd *entry = ::getpwnam("nobody");
    // uid_t(-1) belongs to no user, so it can stand for a missing entry.
    return entry ? entry->pw_uid : uid_t(-1);
}

bool OtherUser::run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    start(process, program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

void OtherUser::start(QProcess &process, const QString &program, const QStringList &arguments)
{
    process.start(QStringLiteral("setpriv"), identity + QStringList{program} + arguments);
}
