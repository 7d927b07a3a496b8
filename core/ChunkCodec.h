#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>

// zstd for single chunks: each chunk is one frame, so that any chunk can be fetched
// and decoded on its own. One codec per thread; it keeps its contexts between chunks.
class ChunkCodec {
public:
    static constexpr int defaultLevel = 19;
    static constexpr int minLevel = 1;
    static constexpr int maxLevel = 22;

    ChunkCodec();
    ~ChunkCodec();
    ChunkCodec(const ChunkCodec &) = delete;
    ChunkCodec &operator=(const ChunkCodec &) = delete;

    // Decodes `packed` into exactly `rawLength` bytes at `out`. False for anything
    // else: damaged or cut-short input, more than one frame's worth or fewer bytes. The
    // output can never outgrow `rawLength` (a frame that claims or decodes to more is
    // refused when it gets there), so a small frame cannot make the launcher write or
    // hold more than the index allows.
    bool decode(const char *packed, qint64 packedLength, char *out, qint64 rawLength);
    // One frame of `length` bytes at `level` (minLevel to maxLevel), with its size in
    // the frame header and no checksum (the index holds a stronger hash). Empty if
    // zstd fails, which it only does without memory.
    QByteArray encode(const char *raw, qint64 length, int level);

private:
    struct Contexts;
    std::unique_ptr<Contexts> contexts;
};
