#include "updater/FileCheck.h"

#include "platform/OwnFile.h"
#include "updater/CacheFileWriter.h"
#include "updater/Md5Digest.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <memory>

namespace {

// Big reads keep the per-call cost small next to the digest itself.
constexpr qint64 hashReadChunk = 256 * 1024;

// MD5 of everything left in `file`; empty when reading fails part way.
QByteArray md5Of(QFile &file)
{
    Md5Digest md5;
    const auto buffer = std::make_unique<char[]>(hashReadChunk);
    qint64 count;
    while ((count = file.read(buffer.get(), hashReadChunk)) > 0)
        md5.addData(buffer.get(), count);
    return count < 0 ? QByteArray() : md5.result();
}

// MD5 of a regular file, opened without waiting: a pipe under the name of an installed
// or cached file would otherwise hold a checking thread, and the update with it, for
// ever. Empty when it is none or unreadable.
QByteArray md5OfRegular(const QString &path, bool followLink)
{
    QFile file;
    const int descriptor = OwnFile::openForReading(path, followLink);
    if (descriptor < 0 ||
        !file.open(descriptor, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        return QByteArray();
    return md5Of(file);
}

} // namespace

// One thread per core, at least two and at most four. Hashing is CPU-bound once the
// files are in the page cache; more threads would only make a disk seek more.
QThreadPool *FileCheck::pool()
{
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 2, 4));
    }
    return pool;
}

QByteArray FileCheck::md5OfFile(const QString &path)
{
    // Installed files may be links; that is the game's own business.
    return md5OfRegular(path, true);
}

FileCheck::Result FileCheck::run(const QString &installedPath, const QString &cachedPath, const QByteArray &fileHash)
{
    Result result;
    result.localHash = md5OfFile(installedPath);
    if (result.localHash != fileHash)
        result.cachedCopyValid = hasValidCachedCopy(cachedPath, fileHash);
    return result;
}

bool FileCheck::hasValidCachedCopy(const QString &path, const QByteArray &fileHash)
{
    const QByteArray digest = md5OfRegular(path, false);
    if (digest == fileHash)
        return true;
    if (digest.isEmpty())
        return false; // unreadable: counts as absent, and is replaced by the next copy written
    // Another file object with the same file hash may have put a verified copy under
    // this name since: look again before deleting, with renames in update_cache held.
    QMutexLocker lock(&CacheFileWriter::cacheNamesLock());
    if (md5OfRegular(path, false) == fileHash)
        return true;
    QFile::remove(path);
    return false;
}
