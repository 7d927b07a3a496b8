#pragma once

#include "core/ChunkHasher.h"

#include <QSaveFile>
#include <QString>

#include <memory>

// Writes new packs into a chunk folder, one after the other: frames are appended to
// the open pack until the next would take it past maxBytes, then the pack is closed
// and named after the BLAKE2b-256 of its bytes, known only then. A pack appears under
// its name whole or not at all; one that is never finished leaves nothing behind.
//
// Used by one job at a time; the chunk store hands writers out and takes them back.
class PackWriter {
public:
    // Small enough that a launcher's ranged reads of a pack stay within one file a CDN
    // keeps whole, and that verify can hold a few; large enough that a client of
    // thousands of small files gives tens of packs, not thousands.
    static constexpr qint64 maxBytes = 64LL * 1024 * 1024;

    explicit PackWriter(const QString &folder);
    ~PackWriter();
    PackWriter(const PackWriter &) = delete;
    PackWriter &operator=(const PackWriter &) = delete;

    bool isOpen() const { return file != nullptr; }
    // Whether a frame of `bytes` still goes into the open pack.
    bool fits(qint64 bytes) const { return written == 0 || written + bytes <= maxBytes; }
    // Starts a pack; `slot` is how the chunk store names it until it has its id.
    bool open(int slot, QString *error);
    int slot() const { return packSlot; }
    // Appends one frame to the open pack; its offset there, or -1 with `error` set.
    qint64 append(const QByteArray &frame, QString *error);
    // Closes the open pack and gives it its name; `id` gets it.
    bool finish(ChunkDigest *id, QString *error);

private:
    QString folder;
    std::unique_ptr<QSaveFile> file;
    std::unique_ptr<ChunkHasher> hasher;
    qint64 written = 0;
    int packSlot = -1;
};
