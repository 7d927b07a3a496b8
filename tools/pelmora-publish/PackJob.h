#pragma once

#include <QByteArray>
#include <QRunnable>
#include <QString>

#include <atomic>

// What packing one file gave.
struct PackResult {
    QByteArray fileMd5;   // of the content as read
    QByteArray packedMd5; // of the bzip2 stream as written
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    QString error;     // empty on success
    bool done = false; // false when the job was cancelled or failed
};

// Compresses one file into one bzip2 stream at `target`, hashing both sides in the
// same pass. The file is streamed in chunks, so its size does not matter; the target
// appears whole or not at all. The target's folder must exist.
//
// Runs on a pool thread; writes only its own result. A raised `cancelled` flag stops
// it at the next chunk, leaving the target untouched. A failure raises the flag, so the
// other jobs stop early too.
class PackJob : public QRunnable {
public:
    PackJob(const QString &source, const QString &target, int level, PackResult *result,
            std::atomic_bool *cancelled);

    void run() override;

private:
    bool pack();
    bool fail(const QString &message);

    QString source;
    QString target;
    int level;
    PackResult *result;
    std::atomic_bool *cancelled;
};
