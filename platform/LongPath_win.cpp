#include "platform/LongPath_win.h"

#include <QDir>
#include <QFileInfo>

namespace LongPath {

QString extended(const QString &path)
{
    if (path.isEmpty())
        return QString();
    const QString native = QDir::toNativeSeparators(path);
    // Already in the form, or a device path: the system takes it as it stands.
    if (native.startsWith(QLatin1String("\\\\?\\")) || native.startsWith(QLatin1String("\\\\.\\")))
        return native;
    // The prefix turns off the system's own resolving of "." and "..", so it is done here.
    const QString absolute = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    if (absolute.startsWith(QLatin1String("\\\\")))
        return QStringLiteral("\\\\?\\UNC\\") + absolute.mid(2);
    return QStringLiteral("\\\\?\\") + absolute;
}

std::wstring wide(const QString &path)
{
    return extended(path).toStdWString();
}

} // namespace LongPath
