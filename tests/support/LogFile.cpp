/*
 * Looks at the log on disk afresh with each call, so lines written since the last call are seen.
 */
#include "LogFile.h"

#include "core/Log.h"

#include <QFile>
#include <QFileInfo>

QString LogFile::text(qint64 from)
{
    QFile file(Log::filePath());
    if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
        return QString();
    return QString::fromUtf8(file.readAll());
}

int LogFile::count(const QString &text)
{
    return LogFile::text().count(text);
}

qint64 LogFile::size()
{
    return QFileInfo(Log::filePath()).size();
}
