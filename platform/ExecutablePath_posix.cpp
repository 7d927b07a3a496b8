#include "platform/ExecutablePath.h"

#include <QFileInfo>

QString executableFilePath()
{
    // /proc/self/exe follows renames of the file and is what Qt itself uses on Linux,
    // but it needs no QCoreApplication.
    static const QString path = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return path;
}
