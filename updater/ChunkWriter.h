#pragma once

#include "core/ChunkCodec.h"
#include "updater/CacheFileWriter.h"
#include "updater/ChunkPlan.h"
#include "updater/Md5Digest.h"

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <memory>
#include <vector>

class QFile;
class QThreadPool;

// Writes one file rebuilt from chunks into its copy in update_cache, one batch of a
// ChunkPlan's items at a time: each chunk is copied from a file here or decoded from
// its group's answer and checked against its hash, then appended. The copy takes its
// name in finish() only, and only with exactly `size` bytes and the listed MD5.
//
// Dropped before that, it keeps what it wrote (every byte of it checked) under
// `keptPath`, in place of what was there, when that is at least `keepFrom` bytes;
// less simply goes.
//
// What it holds is bounded by the batch, not the file: the bytes of one batch staged
// at a time (stageBytes and a largest chunk, or the file's size if less), kept only
// while a batch is written.
//
// One batch at a time, on any thread; the builds write on pool().
class ChunkWriter {
public:
    // What is checked before it goes to the MD5 and the file at once.
    static constexpr qint64 stageBytes = 256 * 1024;

    // The MD5 and the file are fed side by side, on the writing thread and on one
    // task of `helpers` (if any) whenever that pool has a thread free.
    ChunkWriter(const QString &cachePath, const QString &keptPath, qint64 keepFrom, qint64 size,
                const QVector<QString> &sources, QThreadPool *helpers);
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter &) = delete;
    ChunkWriter &operator=(const ChunkWriter &) = delete;

    // Appends the batch's chunks, reading copied ones from `sources` (as
    // LocalChunks::sources() names them). False with the reason when a chunk does not
    // decode or match its hash, a file here no longer holds its chunk, the chunks go
    // past the file's size, or update_cache cannot take them; the writer is of no
    // further use then.
    bool write(const std::vector<ChunkPlan::Item> &batch, QString *why);
    // After the last batch: the copy takes its name if it is the listed file.
    bool finish(const QByteArray &fileHash, QString *why);

    // Bytes copied from files here so far.
    qint64 bytesReused() const { return reused; }

    // The writers' pool, made on first use on the GUI thread; it goes with the
    // application object.
    static QThreadPool *pool();

private:
    bool putStaged(qint64 *staged, QString *why);
    QFile *sourceFile(quint32 index);

    CacheFileWriter file;
    ChunkCodec codec;
    QByteArray stage;
    const QString keptPath;
    const qint64 keepFrom;
    bool committed = false;
    Md5Digest md5;
    QVector<QString> sourcePaths;
    std::vector<std::unique_ptr<QFile>> sources;
    QThreadPool *const helpers;
    const qint64 size;
    qint64 written = 0;
    qint64 reused = 0;
};
