#include "updater/HashFileWorker.h"

#include "core/AppInfo.h"
#include "net/QueryText.h"
#include "platform/ConfinedFile.h"
#include "updater/FileVersion.h"
#include "updater/Manifest.h"
#include "updater/Md5Digest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

namespace {
constexpr char absent[] = "0";
constexpr char noVersion[] = "0.0.0.0";
constexpr qint64 readChunk = 1024 * 1024;

QString modificationTime(qint64 seconds)
{
    if (seconds < 0 || seconds > qint64(0xFFFFFFFFu))
        return QLatin1String(HashFileWorker::timeNotAvailable);
    return QString::number(seconds);
}

// What the configured name stands for inside the program's folder. The name must
// pass the update list's path rule; links inside the folder are followed only as far
// as they stay in it, and the file is then reached along its real path without
// following any link, so nothing swapped in meanwhile can lead out either.
ConfinedFile::Entry locate(const QString &name)
{
    const QString relative = Manifest::safeRelativePath(name);
    if (relative.isNull())
        return {};
    const QString folder = QDir(AppInfo::appDirPath()).canonicalPath();
    if (folder.isEmpty())
        return {};
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    const QString target = QFileInfo(prefix + relative).canonicalFilePath();
    if (!target.startsWith(prefix))
        return {}; // missing, or somewhere else
    return ConfinedFile::open(folder, target.mid(prefix.size()));
}
} // namespace

HashFileWorker::HashFileWorker(const QString &fileName, const std::atomic<bool> *cancelled)
    : fileName(fileName), cancelled(cancelled)
{
    setAutoDelete(true);
}

QString HashFileWorker::digestOf(QFile &file) const
{
    if (file.size() > maxHashedBytes)
        return QLatin1String(absent);
    // Streamed: game archives can be far bigger than what should sit in memory.
    Md5Digest md5;
    const std::unique_ptr<char[]> buffer(new char[readChunk]);
    qint64 total = 0;
    for (;;) {
        // Checked between pieces, so that the end of the run never waits for a file.
        if (cancelled && cancelled->load())
            return QString();
        const qint64 got = file.read(buffer.get(), readChunk);
        if (got < 0)
            return QLatin1String(absent);
        if (got == 0)
            break;
        total += got;
        if (total > maxHashedBytes) // grown while it was read
            return QLatin1String(absent);
        md5.addData(buffer.get(), got);
    }
    return QString::fromLatin1(md5.result().toHex());
}

void HashFileWorker::run()
{
    QString hash = QLatin1String(absent);
    QString version = QLatin1String(absent);
    QString time = QLatin1String(absent);

    const ConfinedFile::Entry entry = locate(fileName);
    if (entry.found) {
        version = QLatin1String(noVersion);
        time = modificationTime(entry.modified);
        QFile file;
        if (entry.descriptor >= 0 && file.open(entry.descriptor, QIODevice::ReadOnly | QIODevice::Unbuffered,
                                               QFileDevice::AutoCloseHandle)) {
            hash = digestOf(file);
            if (hash.isNull())
                return;
            version = fileVersionString(file);
        }
    }

    const QueryItems items{
        {QLatin1String("hash[") + fileName + QLatin1Char(']'), hash},
        {QLatin1String("ver[") + fileName + QLatin1Char(']'), version},
        {QLatin1String("ctime[") + fileName + QLatin1Char(']'), time},
    };
    emit finished(QString::fromLatin1(encodeQueryText(items)));
}
