#pragma once

#include "core/ChunkIndex.h"

#include <QByteArray>
#include <QRunnable>
#include <QString>
#include <QVector>

#include <atomic>

class ChunkStore;
class Progress;

// What cutting one file gave.
struct ChunkResult {
    QVector<ChunkIndex::Chunk> chunks; // in file order; `pack` is a slot of the store
    QByteArray fileMd5;                // of the content as read, to match the stream's
    bool beyondIndex = false;          // more chunks than an index holds: stream only
    QString error;                     // empty on success
};

// Cuts one file into content-defined chunks and hashes each; a chunk the store has
// packed already is named where it lies, any other is compressed into one zstd frame
// and packed with a writer of this job's own, so the file's new chunks lie together in
// file order. The file is read through a buffer of a few chunks, so its size does not
// matter.
//
// Runs on a pool thread beside the file's PackJob; writes only its own result. A
// raised `cancelled` flag stops it at the next chunk; a failure raises the flag.
class ChunkJob : public QRunnable {
public:
    ChunkJob(const QString &source, ChunkStore *store, int level, ChunkResult *result, std::atomic_bool *cancelled,
             Progress *progress);

    void run() override;

private:
    bool cut();
    bool fail(const QString &message);

    QString source;
    ChunkStore *store;
    int level;
    ChunkResult *result;
    std::atomic_bool *cancelled;
    Progress *progress;
};
