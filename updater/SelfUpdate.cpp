#include "updater/SelfUpdate.h"

#include "app/AppInfo.h"
#include "app/Args.h"
#include "platform/ExecutablePath.h"
#include "updater/FileMover.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

void finishSelfUpdate()
{
    if (Args::noSelfUpdate())
        return;
    const QString successor =
        QLatin1String(FileMover::launcherBaseName) + QLatin1String(FileMover::newLauncherSuffix);
    if (QFileInfo(executableFilePath()).fileName() != successor)
        return;
    FileMover mover({}, {});
    if (!mover.replaceLauncher())
        return;
    for (const char *leftover : {"updater.bat", "pelmora.exe.backup"})
        QFile::remove(QDir::toNativeSeparators(AppInfo::appFilePath(QLatin1String(leftover))));
}
