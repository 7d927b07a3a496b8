#include "core/AppInfo.h"

#include "platform/ExecutablePath.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cstdlib>

namespace AppInfo {

QString version()
{
    return QString::fromLatin1(BuildConfig::version);
}

QByteArray userAgent()
{
    return QByteArray(userAgentPrefix) + version().toUtf8();
}

QString appDirPath()
{
    static const QString dir = QFileInfo(executableFilePath()).absolutePath();
    return dir;
}

QString appFilePath(const QString &name)
{
    if (QDir::isAbsolutePath(name))
        return name;
    return appDirPath() + QLatin1Char('/') + name;
}

void seedRandomOnce()
{
    static const bool seeded = [] {
        std::srand(static_cast<unsigned>(QDateTime::currentMSecsSinceEpoch() & 0xFFFF));
        return true;
    }();
    Q_UNUSED(seeded)
}

int randomDraw()
{
    // The keys peers see are built from draws of 0..32767 (the range of the
    // generator the launcher was first written for); keep that range everywhere.
    return std::rand() & 0x7FFF;
}

} // namespace AppInfo
