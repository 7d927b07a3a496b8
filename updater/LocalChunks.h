#pragma once

#include "core/ChunkHasher.h"

#include <QString>
#include <QVector>
#include <QtGlobal>

#include <atomic>

class QThreadPool;

// The chunks this computer already has for a file about to be rebuilt: its installed
// copy (and whatever else is added), cut the way the publisher cuts, each chunk known
// by its BLAKE2b-256, and grouped in segments the same way, so that whole segments of
// the new file can be recognised without fetching their part of the index.
//
// Memory is bounded whatever the files' sizes: a chunk costs 28 bytes here, and no
// more than maxChunks are kept (16 GiB of file at the average chunk size); what lies
// beyond is simply not offered, and the build fetches it.
//
// Filled on a pool thread, then only read. A file may change after it was cut: what
// is copied from it is then caught by the rebuilt file's MD5, which must match the list.
class LocalChunks {
public:
    static constexpr int maxChunks = 256 * 1024;
    // Read at once (about 32 chunks, hashed side by side).
    static constexpr qint64 readBlock = 2 * 1024 * 1024;

    // Chunks are hashed on the cutting thread and on one task of `helpers` (if any),
    // whenever that pool has a thread free.
    explicit LocalChunks(QThreadPool *helpers = nullptr) : helpers(helpers) {}

    struct Chunk {
        quint64 key = 0; // the first 8 bytes of the hash
        quint64 offset = 0;
        quint32 length = 0;
        quint32 source = 0; // index into sources()
    };

    // Cuts the file at `path` and adds its chunks, following a link only with
    // `followLink` (game files may be links, the updater's own files never). Stops
    // early, keeping what it has, when `alive` turns false or maxChunks is
    // reached. False when the file could not be read to its end; what was read counts.
    bool addFile(const QString &path, bool followLink, const std::atomic<bool> &alive);
    // After the last addFile(): makes the chunks searchable.
    void finish();

    // A chunk with this hash and length, or null.
    const Chunk *find(const ChunkDigest &hash, quint32 length) const;
    // The chunks of a segment with this content hash, in file order: false when none.
    bool findSegment(const ChunkDigest &contentHash, QVector<Chunk> *chunks) const;

    const QVector<QString> &sources() const { return paths; }
    qint64 bytes() const { return totalBytes; }
    int count() const { return chunks.size(); }

private:
    struct Segment {
        ChunkDigest contentHash;
        int first = 0;
        int count = 0;
    };

    QThreadPool *helpers = nullptr;
    QVector<QString> paths;
    QVector<Chunk> chunks;    // in file order, file after file
    QVector<int> byKey;       // positions in `chunks`, ordered by key
    QVector<Segment> segments; // ordered by content hash after finish()
    qint64 totalBytes = 0;
};
