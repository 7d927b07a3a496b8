/*
 * Reads and builds the binary index of a file's chunks: a head with counts, pack ids and a segment
 * table, then one body of chunk entries per segment. headSize() learns the head's length from its
 * fixed start, readHead() parses the head and works out where each body lies, and readBody()
 * checks a single body against that head. build() writes the same little-endian layout. The head
 * holds every body's hash, so a verified head is enough to verify bodies read one at a time.
 */
#include "core/ChunkIndex.h"

#include <QtEndian>

#include <cstring>

#include <zstd.h>

// readBody() refuses packed lengths above this limit, so a smaller one would reject chunks that
// zstd cannot shrink.
static_assert(ChunkIndex::maxPackedChunkBytes >= ZSTD_COMPRESSBOUND(ContentChunker::maxSize),
              "a packed chunk may be as large as zstd makes it");

namespace {

constexpr char magic[] = "PLMCIX01";

quint32 u32At(const char *p)
{
    return qFromLittleEndian<quint32>(p);
}

quint64 u64At(const char *p)
{
    return qFromLittleEndian<quint64>(p);
}

void putU32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void putU64(QByteArray &out, quint64 value)
{
    char bytes[8];
    qToLittleEndian(value, bytes);
    out.append(bytes, 8);
}

void putDigest(QByteArray &out, const ChunkDigest &digest)
{
    out.append(reinterpret_cast<const char *>(digest.data()), int(digest.size()));
}

bool fail(QString *why, const char *text)
{
    if (why)
        *why = QString::fromLatin1(text);
    return false;
}

} // namespace

// Needs only the first fixedHeadBytes of the index, so a reader can learn from them how long the
// whole head is.
qint64 ChunkIndex::headSize(const QByteArray &start, QString *why)
{
    if (start.size() < fixedHeadBytes || std::memcmp(start.constData(), magic, 8) != 0) {
        fail(why, "not a chunk index");
        return -1;
    }
    const char *p = start.constData();
    const quint32 segments = u32At(p + 16);
    const quint32 packs = u32At(p + 20);
    const quint32 chunks = u32At(p + 24);
    // A segment holds at least one chunk, so the chunk limit bounds the other counts too, before
    // any of them sizes an allocation.
    if (u32At(p + 28) != 0 || chunks > maxChunks || segments > chunks || packs > chunks) {
        fail(why, "counts out of bounds");
        return -1;
    }
    const qint64 size = fixedHeadBytes + qint64(packs) * packIdBytes + qint64(segments) * segmentEntryBytes;
    if (size > maxHeadBytes) {
        fail(why, "head too large");
        return -1;
    }
    return size;
}

bool ChunkIndex::readHead(const QByteArray &bytes, Head *head, QString *why)
{
    const qint64 size = headSize(bytes, why);
    if (size < 0)
        return false;
    if (bytes.size() != size)
        return fail(why, "head of the wrong size");
    const char *p = bytes.constData();
    // Filled aside and moved out after the last check, so a refused head leaves `*head` as it was.
    Head result;
    result.fileSize = u64At(p + 8);
    const quint32 segments = u32At(p + 16);
    const quint32 packs = u32At(p + 20);
    result.chunkCount = u32At(p + 24);
    // An empty file has no chunks, segments or packs; any other file has some of each.
    if ((result.chunkCount == 0) != (result.fileSize == 0) || (result.chunkCount == 0) != (segments == 0) ||
        (result.chunkCount == 0) != (packs == 0))
        return fail(why, "counts disagree");
    p += fixedHeadBytes;
    result.packs.reserve(int(packs));
    for (quint32 i = 0; i < packs; ++i, p += packIdBytes)
        result.packs.append(ChunkHasher::fromBytes(p));
    result.segments.reserve(int(segments));
    qint64 bodyOffset = size;
    quint64 chunkSum = 0;
    quint64 fileOffset = 0;
    for (quint32 i = 0; i < segments; ++i, p += segmentEntryBytes) {
        Segment segment;
        segment.chunkCount = u32At(p);
        segment.rawBytes = u64At(p + 8);
        segment.contentHash = ChunkHasher::fromBytes(p + 16);
        segment.bodyHash = ChunkHasher::fromBytes(p + 48);
        // Every chunk has its minimum but the file's last, which has a byte at least.
        const bool last = i + 1 == segments;
        // With 3 chunks, a last segment needs two minimums plus one byte, any other three
        // minimums. A count of zero wraps in the subtraction, but the test below refuses it
        // whatever this value is.
        const quint64 fewestBytes =
            last ? quint64(segment.chunkCount - 1) * minChunkBytes + 1 : quint64(segment.chunkCount) * minChunkBytes;
        if (u32At(p + 4) != 0 || segment.chunkCount == 0 || segment.chunkCount > quint32(maxSegmentChunks) ||
            segment.rawBytes < fewestBytes ||
            segment.rawBytes > quint64(segment.chunkCount) * quint64(ContentChunker::maxSize))
            return fail(why, "segment out of bounds");
        // Offsets are not stored but summed up, bodies following the head in table order. With one
        // pack and two segments the head takes 32 + 32 + 2 * 80 = 224 bytes; if the first segment
        // has 3 chunks of 56 bytes each, the second body starts at 392.
        segment.bodyOffset = bodyOffset;
        segment.fileOffset = fileOffset;
        bodyOffset += qint64(segment.chunkCount) * chunkEntryBytes;
        chunkSum += segment.chunkCount;
        fileOffset += segment.rawBytes;
        result.segments.append(segment);
    }
    if (chunkSum != result.chunkCount || fileOffset != result.fileSize)
        return fail(why, "segments do not add up");
    result.headBytes = size;
    // After the loop this is the end of the last body, hence the length of the whole index.
    result.indexBytes = bodyOffset;
    *head = std::move(result);
    return true;
}

// `bytes` is the body of that one segment alone, and `head` must come from readHead() on the same
// index. `*chunks` changes only on success.
bool ChunkIndex::readBody(const QByteArray &bytes, const Head &head, int segment, QVector<Chunk> *chunks,
                          QString *why)
{
    if (segment < 0 || segment >= head.segments.size())
        return fail(why, "no such segment");
    const Segment &entry = head.segments.at(segment);
    if (bytes.size() != qint64(entry.chunkCount) * chunkEntryBytes)
        return fail(why, "body of the wrong size");
    if (ChunkHasher::of(bytes) != entry.bodyHash)
        return fail(why, "body does not match its hash");
    // The publisher made the head from these very entries, so a mismatch below is a
    // publisher's fault, not an attacker's (the body hash holds); it is refused all the same.
    QVector<Chunk> result;
    result.reserve(int(entry.chunkCount));
    ChunkHasher content;
    quint64 total = 0;
    const char *p = bytes.constData();
    const bool lastSegment = segment + 1 == head.segments.size();
    for (quint32 i = 0; i < entry.chunkCount; ++i, p += chunkEntryBytes) {
        Chunk chunk;
        chunk.hash = ChunkHasher::fromBytes(p);
        chunk.rawLength = u32At(p + 32);
        chunk.packedLength = u32At(p + 36);
        chunk.pack = u32At(p + 40);
        chunk.packOffset = u64At(p + 48);
        if (chunk.rawLength == 0 || chunk.rawLength > ContentChunker::maxSize || chunk.packedLength == 0 ||
            chunk.packedLength > maxPackedChunkBytes || chunk.pack >= quint32(head.packs.size()) ||
            u32At(p + 44) != 0 || chunk.packOffset > maxPackOffset)
            return fail(why, "chunk out of bounds");
        // Only the very last chunk of the file may fall below the minimum, so both the segment and
        // the entry must be last.
        if (chunk.rawLength < minChunkBytes && !(lastSegment && i + 1 == entry.chunkCount))
            return fail(why, "chunk shorter than any but the last");
        addToContent(content, chunk.hash, chunk.rawLength);
        total += chunk.rawLength;
        result.append(chunk);
    }
    if (total != entry.rawBytes || content.result() != entry.contentHash)
        return fail(why, "body disagrees with the head");
    *chunks = std::move(result);
    return true;
}

// `count` includes the chunk asked about. A first hash byte of zero turns up about once in 256
// chunks and depends on content alone, so after an edit the segment borders can fall on the same
// chunks again; the count limit stops a long run without one.
bool ChunkIndex::endsSegment(const ChunkDigest &chunkHash, int count)
{
    return chunkHash[0] == 0 || count >= maxSegmentChunks;
}

// Pack number and offset stay out, so the content hash is the same however the chunks are packed,
// while the body hash changes with their placement.
void ChunkIndex::addToContent(ChunkHasher &hasher, const ChunkDigest &chunkHash, quint32 rawLength)
{
    char length[4];
    qToLittleEndian(rawLength, length);
    hasher.add(chunkHash.data(), chunkHash.size());
    hasher.add(length, 4);
}

// `chunks` must be in file order, with pack numbers that index `packs`; the limits are checked on
// reading, not here.
QByteArray ChunkIndex::build(const QVector<Chunk> &chunks, const QVector<ChunkDigest> &packs, ChunkDigest *id)
{
    QByteArray bodies;
    QByteArray segmentTable;
    quint32 segmentCount = 0;
    quint64 fileSize = 0;
    int start = 0;
    while (start < chunks.size()) {
        int end = start;
        while (end < chunks.size() && !endsSegment(chunks.at(end).hash, end - start + 1))
            ++end;
        // The scan stops on the closing chunk, and one more makes `end` exclusive. Of 5 chunks
        // where only index 2 closes, the first segment is 0 to 2 (`end` 3); the second scan runs
        // out at 5, and qMin keeps 6 from passing the list's end.
        end = qMin(end + 1, int(chunks.size()));
        QByteArray body;
        ChunkHasher content;
        quint64 rawBytes = 0;
        for (int i = start; i < end; ++i) {
            const Chunk &chunk = chunks.at(i);
            putDigest(body, chunk.hash);
            putU32(body, chunk.rawLength);
            putU32(body, chunk.packedLength);
            putU32(body, chunk.pack);
            putU32(body, 0);
            putU64(body, chunk.packOffset);
            addToContent(content, chunk.hash, chunk.rawLength);
            rawBytes += chunk.rawLength;
        }
        putU32(segmentTable, quint32(end - start));
        putU32(segmentTable, 0);
        putU64(segmentTable, rawBytes);
        putDigest(segmentTable, content.result());
        putDigest(segmentTable, ChunkHasher::of(body));
        bodies += body;
        fileSize += rawBytes;
        ++segmentCount;
        start = end;
    }
    // Length 8 leaves out the literal's terminating zero, so the file size lands at offset 8,
    // where readHead() takes it.
    QByteArray head(magic, 8);
    putU64(head, fileSize);
    putU32(head, segmentCount);
    putU32(head, quint32(packs.size()));
    putU32(head, quint32(chunks.size()));
    putU32(head, 0);
    for (const ChunkDigest &pack : packs)
        putDigest(head, pack);
    head += segmentTable;
    // The id covers the head only; the bodies are bound to it through their hashes in the segment
    // table.
    if (id)
        *id = ChunkHasher::of(head);
    return head + bodies;
}
