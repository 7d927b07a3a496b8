// A chunk index as a server may serve it: the head, then each segment's body. The
// harness gives every body the hash its head names, so that the entries themselves
// are read, as they would be from a publisher that lies.
#include "core/ChunkHasher.h"
#include "core/ChunkIndex.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const qint64 headSize = ChunkIndex::headSize(input, nullptr);
    if (headSize < 0 || headSize > input.size())
        return 0;
    QByteArray head = input.left(int(headSize));
    ChunkIndex::Head parsed;
    if (!ChunkIndex::readHead(head, &parsed, nullptr))
        return 0;
    for (int segment = 0; segment < parsed.segments.size(); ++segment) {
        const ChunkIndex::Segment &entry = parsed.segments.at(segment);
        const QByteArray body = input.mid(int(entry.bodyOffset), int(entry.chunkCount) * ChunkIndex::chunkEntryBytes);
        const ChunkDigest hash = ChunkHasher::of(body);
        const int at = ChunkIndex::fixedHeadBytes + parsed.packs.size() * ChunkIndex::packIdBytes +
                       segment * ChunkIndex::segmentEntryBytes + 48;
        head.replace(at, int(hash.size()), QByteArray(reinterpret_cast<const char *>(hash.data()), int(hash.size())));
    }
    if (!ChunkIndex::readHead(head, &parsed, nullptr))
        __builtin_trap(); // only body hashes changed: the head must read as before
    quint64 total = 0;
    for (int segment = 0; segment < parsed.segments.size(); ++segment) {
        const ChunkIndex::Segment &entry = parsed.segments.at(segment);
        QVector<ChunkIndex::Chunk> chunks;
        if (!ChunkIndex::readBody(input.mid(int(entry.bodyOffset), int(entry.chunkCount) * ChunkIndex::chunkEntryBytes),
                                  parsed, segment, &chunks, nullptr))
            continue;
        for (const ChunkIndex::Chunk &chunk : chunks) {
            // What the readers promise their callers.
            if (chunk.rawLength == 0 || chunk.rawLength > ContentChunker::maxSize ||
                chunk.pack >= quint32(parsed.packs.size()) || chunk.packedLength > ChunkIndex::maxPackedChunkBytes)
                __builtin_trap();
            total += chunk.rawLength;
        }
    }
    if (total > parsed.fileSize)
        __builtin_trap();
    return 0;
}
