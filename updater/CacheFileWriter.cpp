#include "updater/CacheFileWriter.h"

#include "platform/FileTransfer.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStorageInfo>
#include <QTemporaryFile>


CacheFileWriter::CacheFileWriter(const QString &finalPath, qint64 freeSpaceReserve, qint64 spaceCheckInterval)
    : finalPath(finalPath), freeSpaceReserve(freeSpaceReserve), spaceCheckInterval(spaceCheckInterval),
      nextSpaceCheck(spaceCheckInterval)
{
}

CacheFileWriter::~CacheFileWriter() = default;

QMutex &CacheFileWriter::cacheNamesLock()
{
    static QMutex lock;
    return lock;
}

void CacheFileWriter::write(const QByteArray &bytes)
{
    // After a failure to open or write, the digests still decide which failure it was.
    if (openFailure || writeFailure)
        return;
    if (!file)
        open();
    if (file && expectedSize < 0 && written >= nextSpaceCheck) {
        nextSpaceCheck = written + spaceCheckInterval;
        if (!spaceLeft()) {
            // As if the disk were full, which it would soon be; the temporary file goes.
            writeFailure = true;
            diskFullFailure = true;
            file.reset();
            return;
        }
    }
    if (file && file->write(bytes) != bytes.size())
        writeFailedNow();
    written += bytes.size();
}

bool CacheFileWriter::spaceLeft() const
{
    // A full disk fails the write anyway.
    return hasRoom(file->fileName(), 0, freeSpaceReserve);
}

bool CacheFileWriter::hasRoom(const QString &path, qint64 bytes, qint64 reserve)
{
    const QStorageInfo disk(QFileInfo(path).absolutePath());
    if (!disk.isValid() || disk.bytesAvailable() < 0)
        return true;
    return bytes <= disk.bytesAvailable() - reserve;
}

void CacheFileWriter::open()
{
    // A folder in the way could be neither replaced nor opened.
    if (QFileInfo(finalPath).isDir()) {
        openFailure = true;
        return;
    }
    // Beside its final name, under a name that is never taken for a cache file.
    file = std::make_unique<QTemporaryFile>(finalPath + QLatin1String(".XXXXXX"));
    if (!file->open()) {
        openFailure = true;
        diskFullFailure = FileTransfer::isDiskFull(FileTransfer::lastError());
        file.reset();
        return;
    }
    // Temporary files are private to their owner; this one becomes a file of the game.
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                         QFileDevice::ReadOther);
}

void CacheFileWriter::writeFailedNow()
{
    // Right after the call that failed, before anything else can change the code.
    diskFullFailure = FileTransfer::isDiskFull(FileTransfer::lastError());
    writeFailure = true;
}

void CacheFileWriter::abandon()
{
    file.reset();
}

void CacheFileWriter::drop()
{
    file.reset();
    openFailure = false;
    writeFailure = false;
    diskFullFailure = false;
}

bool CacheFileWriter::keepAs(const QString &path)
{
    if (!file || openFailure || writeFailure || written == 0)
        return false;
    bool kept = file->flush();
    file->close();
    if (kept) {
        QMutexLocker lock(&cacheNamesLock());
        kept = (!QFileInfo::exists(path) || QFile::remove(path)) && file->rename(path);
        if (kept)
            file->setAutoRemove(false);
    }
    file.reset();
    return kept;
}

bool CacheFileWriter::commit()
{
    if (!file && !openFailure && !writeFailure)
        open(); // nothing was written: the file is empty
    if (!file || openFailure || writeFailure)
        return false;
    const bool committed = [this] {
        // Not synced to the disk first: a copy that a power cut spoiled fails its
        // digest on the next check and is fetched again, while a sync per file would
        // make every download wait for the disk (for seeks, on a hard disk) while a
        // core is idle. Its writing starts now, though, so that the one flush at the
        // installation's commit point finds the disk mostly done instead of writing
        // everything then.
        if (!file->flush()) {
            writeFailedNow();
            return false;
        }
        FileTransfer::startWriteBack(file->handle());
        file->close();
        if (file->error() != QFileDevice::NoError) {
            writeFailedNow();
            return false;
        }
        QMutexLocker lock(&cacheNamesLock());
        // Whatever is under the final name (another stream's copy of the same content,
        // or a damaged one) gives way to this verified copy.
        if (QFileInfo::exists(finalPath) && !QFile::remove(finalPath))
            return false;
        if (!file->rename(finalPath))
            return false;
        file->setAutoRemove(false);
        return true;
    }();
    if (!committed)
        writeFailure = true;
    file.reset();
    return committed;
}
