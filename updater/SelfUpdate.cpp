#include "updater/SelfUpdate.h"

#include "core/AppInfo.h"
#include "core/Args.h"
#include "core/ClientEnvironment.h"
#include "core/Log.h"
#include "platform/ExecutablePath.h"
#include "updater/FileCheck.h"
#include "updater/FileMover.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

// The launcher's own store, switched into the self-update's group.
class SelfUpdateStore {
public:
    SelfUpdateStore()
        : store(QLatin1String(ClientEnvironment::organization), QLatin1String(ClientEnvironment::launcherApplication))
    {
        store.beginGroup(QLatin1String(SelfUpdate::storeGroup));
    }
    QSettings store;
};

} // namespace

QByteArray SelfUpdate::failedTakeover()
{
    SelfUpdateStore settings;
    // Anything but 32 hex digits is no MD5 and names no launcher.
    const QByteArray hex = settings.store.value(QLatin1String(failedKey)).toString().toLatin1();
    const QByteArray md5 = QByteArray::fromHex(hex);
    return hex.size() == 32 && md5.toHex() == hex.toLower() ? md5 : QByteArray();
}

void finishSelfUpdate()
{
    if (Args::noSelfUpdate())
        return;
    const QString successor = QLatin1String(AppInfo::newExecutableName);
    if (QFileInfo(executableFilePath()).fileName() != successor)
        return;
    const QByteArray content = FileCheck::md5OfFile(AppInfo::appFilePath(successor));
    FileMover mover({}, {});
    SelfUpdateStore settings;
    if (!mover.replaceLauncher()) {
        // Retried at the next start, it would fail the same way after the same download
        // and restart, at every start.
        if (!content.isEmpty()) {
            settings.store.setValue(QLatin1String(SelfUpdate::failedKey), QString::fromLatin1(content.toHex()));
            Log() << SelfUpdate::failedText;
        }
        return;
    }
    settings.store.remove(QLatin1String(SelfUpdate::failedKey));
    // What the batch-file swaps of earlier launchers left behind.
    for (const QString &leftover : {QStringLiteral("updater.bat"), QLatin1String(AppInfo::executableName) + QStringLiteral(".backup")})
        QFile::remove(QDir::toNativeSeparators(AppInfo::appFilePath(leftover)));
}
