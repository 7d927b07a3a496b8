#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

class QByteArray;
class QMutex;
class QTemporaryFile;

// One file on its way into update_cache: written under a temporary name beside its
// final one, and given the final name only by commit(), so that nothing under that
// name is ever half written or unverified. Abandoned (destroyed or dropped) before
// the commit, the temporary file goes.
//
// With no known final size it refuses to go on while the disk has less than the
// free-space reserve left, so that a small download that unpacks to gigabytes cannot
// fill the disk. After a failure to open or write, further writes are ignored; the
// failure flags tell the caller what happened.
//
// Used by one thread at a time.
class CacheFileWriter {
public:
    CacheFileWriter(const QString &finalPath, qint64 freeSpaceReserve, qint64 spaceCheckInterval);
    ~CacheFileWriter();
    CacheFileWriter(const CacheFileWriter &) = delete;
    CacheFileWriter &operator=(const CacheFileWriter &) = delete;

    // Before the first write: the size the file must have (-1: unknown). With it known,
    // the free-space reserve does not apply.
    void setExpectedSize(qint64 bytes) { expectedSize = bytes; }

    // Appends, opening the file on the first call.
    void write(const QByteArray &bytes);

    // Forgets what was written and any failure: the result is empty again.
    void drop();
    // Removes what was written, keeping the failure flags for the caller to read.
    void abandon();

    // Puts what was written so far under `path` instead (what a broken build keeps for
    // the next run), in place of whatever was there. False when nothing was written,
    // writing failed, or the file could not take that name; the bytes are gone then.
    bool keepAs(const QString &path);

    // Puts the written bytes under the final name (an empty file when nothing was
    // written), in place of whatever was there. False when that failed.
    bool commit();

    // Held while a name in update_cache changes (a file takes its final name, or an
    // invalid copy is removed), so that a copy found invalid is never confused with a
    // valid one that another writer has just put in its place.
    static QMutex &cacheNamesLock();

    // Whether the disk that holds `path` (a file there, or to be made there) has
    // `bytes` to spare and still `reserve` free after them. A disk that cannot say is
    // given the benefit of the doubt.
    static bool hasRoom(const QString &path, qint64 bytes, qint64 reserve);

    bool openFailed() const { return openFailure; }
    bool writeFailed() const { return writeFailure; }
    qint64 bytesWritten() const { return written; }
    bool diskFull() const { return diskFullFailure; }

private:
    void open();
    void writeFailedNow();
    bool spaceLeft() const;

    QString finalPath;
    qint64 freeSpaceReserve;
    qint64 spaceCheckInterval;
    qint64 expectedSize = -1;
    qint64 written = 0;
    // Files smaller than this never wait for the disk's answer; a full disk still fails them.
    qint64 nextSpaceCheck;
    std::unique_ptr<QTemporaryFile> file; // removed unless it took its final name
    bool openFailure = false;
    bool writeFailure = false;
    bool diskFullFailure = false;
};
