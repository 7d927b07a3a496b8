/*
 * Finds strays through Linux's /proc, where the exe link of a process names the program it runs.
 */
#include "LauncherInstall.h"

#include <QDir>
#include <QFile>

#include <csignal>

void LauncherInstall::killStrays()
{
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
        // The number check skips entries that are no process; the slash keeps "/tmp/ab" from
        // matching "/tmp/a".
        if (pid.toInt() > 0 && exe.startsWith(dir.path() + QLatin1Char('/')))
            ::kill(pid.toInt(), SIGKILL);
    }
}
