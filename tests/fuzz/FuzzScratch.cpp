/*
 * write() goes through folder(), whose function-local statics create and enter the directory once,
 * so whichever is called first sets it up for the rest of the process.
 */
#include "FuzzScratch.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace FuzzScratch {

QString folder()
{
    static QTemporaryDir dir;
    static const bool entered = QDir::setCurrent(dir.path());
    Q_UNUSED(entered)
    return dir.path();
}

QString write(const QString &name, const QByteArray &bytes)
{
    const QString path = folder() + QLatin1Char('/') + name;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    return path;
}

} // namespace FuzzScratch
