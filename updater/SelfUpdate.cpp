#include "updater/SelfUpdate.h"

#include "core/AppInfo.h"
#include "core/Args.h"
#include "platform/ExecutablePath.h"
#include "updater/FileMover.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

void finishSelfUpdate()
{
    if (Args::noSelfUpdate())
        return;
    const QString successor = QLatin1String(AppInfo::newExecutableName);
    if (QFileInfo(executableFilePath()).fileName() != successor)
        return;
    FileMover mover({}, {});
    if (!mover.replaceLauncher())
        return;
    // What the batch-file swaps of earlier launchers left behind.
    for (const QString &leftover : {QStringLiteral("updater.bat"), QLatin1String(AppInfo::executableName) + QStringLiteral(".backup")})
        QFile::remove(QDir::toNativeSeparators(AppInfo::appFilePath(leftover)));
}
