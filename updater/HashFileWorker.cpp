#include "updater/HashFileWorker.h"

#include "app/AppInfo.h"
#include "net/QueryText.h"
#include "updater/FileVersion.h"
#include "updater/WorkerPool.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {
constexpr char absent[] = "0";

QString modificationTime(const QFileInfo &info)
{
    const QDateTime modified = info.lastModified();
    if (!modified.isValid())
        return QLatin1String(HashFileWorker::timeNotAvailable);
    const qint64 seconds = modified.toSecsSinceEpoch();
    if (seconds < 0 || seconds > qint64(0xFFFFFFFFu))
        return QLatin1String(HashFileWorker::timeNotAvailable);
    return QString::number(seconds);
}
} // namespace

HashFileWorker::HashFileWorker(const QString &fileName) : fileName(fileName)
{
    setAutoDelete(true);
    if (WorkerPool *pool = WorkerPool::instance())
        connect(this, &HashFileWorker::finished, pool, &WorkerPool::finished, Qt::QueuedConnection);
}

void HashFileWorker::run()
{
    const QString path = AppInfo::appFilePath(fileName);
    QString hash = QLatin1String(absent);
    QString version = QLatin1String(absent);
    QString time = QLatin1String(absent);

    const QFileInfo info(path);
    if (info.exists()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            // Streamed: game archives can be far bigger than what should sit in memory.
            QCryptographicHash md5(QCryptographicHash::Md5);
            if (md5.addData(&file))
                hash = QString::fromLatin1(md5.result().toHex());
            file.close();
        }
        version = fileVersionString(path);
        time = modificationTime(info);
    }

    const QueryItems items{
        {QLatin1String("hash[") + fileName + QLatin1Char(']'), hash},
        {QLatin1String("ver[") + fileName + QLatin1Char(']'), version},
        {QLatin1String("ctime[") + fileName + QLatin1Char(']'), time},
    };
    emit finished(QString::fromLatin1(encodeQueryText(items)));
}
