#pragma once

#include <QByteArray>
#include <QRunnable>
#include <QString>

#include <atomic>

class Progress;
class ServedList;
struct ServedEntry;

// What one file gave.
struct PackResult {
    QByteArray fileMd5;   // of the content as read
    QByteArray packedMd5; // of the bzip2 stream as written or reused
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    bool reused = false; // a served stream was kept (in place, or linked)
    bool copied = false; // ... but had to be copied: no hard link across file systems
    QString error;       // empty on success
    bool done = false;   // false when the job was cancelled or failed
};

// Provides the stream of one file at `target`: a stream of the served list (its
// streams below `servedProfile`) with the same file MD5 is reused when its bytes still hash to what its list said (kept where it is when it
// is the target itself, hard-linked there otherwise); anything else is compressed into
// one bzip2 stream, hashing both sides in the same pass. Files are streamed in chunks,
// so their size does not matter; the target appears whole or not at all, and the
// target's folder must exist.
//
// Runs on a pool thread; writes only its own result. A raised `cancelled` flag stops
// it at the next chunk, leaving the target untouched. A failure raises the flag, so the
// other jobs stop early too.
class PackJob : public QRunnable {
public:
    // `served` may be null (nothing is served yet); it must outlive the job.
    PackJob(const QString &source, const QString &target, const QString &relativePath, int level,
            const ServedList *served, const QString &servedProfile, PackResult *result,
            std::atomic_bool *cancelled, Progress *progress);

    void run() override;

private:
    bool reuse();
    bool reuseOne(const ServedEntry &entry);
    bool pack();
    bool fail(const QString &message);
    // MD5 of a whole file, reading it in chunks; `size` gets its length. False when it
    // cannot be read or the job was cancelled.
    bool hashFile(const QString &path, QByteArray &md5, qint64 &size, bool countProgress);

    QString source;
    QString target;
    QString relativePath;
    int level;
    const ServedList *served;
    QString servedProfile;
    PackResult *result;
    std::atomic_bool *cancelled;
    Progress *progress;
};
