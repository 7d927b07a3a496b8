#pragma once

#include "core/ChunkHasher.h"
#include "core/ContentChunker.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// The chunk index of one client file, the second way a profile can serve it beside its
// bzip2 stream. The file is cut into content-defined chunks (ContentChunker); each
// chunk is one zstd frame in a pack, a file of frames shared by many files and
// releases. The index says, in file order, each chunk's BLAKE2b-256, its length, and
// where its frame lies in which pack.
//
// Chunks are grouped in segments whose ends depend on the chunks' hashes
// (endsSegment()), so that a launcher that cut its installed copy the same way can
// tell whole segments it already has and fetch only the index parts it lacks: a
// one-byte change to a 1 GiB file costs a few kilobytes of index, not a megabyte.
//
// Served as "<profile>.chunks/<id>.idx", where the id is the hex of the BLAKE2b-256
// of the head; the update list names the id, so the list's signature fixes the head,
// the head fixes each segment's body, the body fixes each chunk, and the list's MD5
// and size fix the file. Packs are "<profile>.chunks/<pack id>.pack".
//
// Layout, little-endian. Head: "PLMCIX01", u64 file size, u32 segment count, u32 pack
// count, u32 chunk count, u32 zero; the packs' ids (32 bytes each); per segment 80
// bytes: u32 chunk count, u32 zero, u64 bytes, the content hash (BLAKE2b-256 over each
// chunk's hash and u32 length) and the body hash (of the segment's body). The bodies
// follow the head in segment order, 56 bytes per chunk: hash, u32 length, u32 packed
// length, u32 pack number, u32 zero, u64 offset in the pack.
//
// The readers take bytes from the network: every count, length and offset is checked
// against the others and against fixed bounds before anything is sized by it.
class ChunkIndex {
public:
    static constexpr char folderSuffix[] = ".chunks";
    static constexpr char indexSuffix[] = ".idx";
    static constexpr char packSuffix[] = ".pack";

    static constexpr int fixedHeadBytes = 32;
    static constexpr int packIdBytes = 32;
    static constexpr int segmentEntryBytes = 80;
    static constexpr int chunkEntryBytes = 56;
    // 64 GiB at the average chunk size: bigger files are served as streams only.
    static constexpr quint32 maxChunks = 1u << 20;
    // A segment ends on its own after 256 chunks on average (16 MiB of file).
    static constexpr int maxSegmentChunks = 1024;
    static constexpr int maxSegmentBodyBytes = maxSegmentChunks * chunkEntryBytes;
    // About 4,000 segments and as many packs; a real head is a few kilobytes.
    static constexpr qint64 maxHeadBytes = 1024 * 1024;
    // zstd's own bound for a maxSize input (checked against ZSTD_COMPRESSBOUND).
    static constexpr quint32 maxPackedChunkBytes = quint32(ContentChunker::maxSize + ContentChunker::maxSize / 255 + 1024);
    static constexpr quint64 maxPackOffset = quint64(1) << 48;
    // The shortest chunk but a file's last: ContentChunker never cuts shorter, and every
    // chunk a launcher lacks costs it a request or part of one, so an index of tiny
    // chunks would make a download of a few bytes a request.
    static constexpr quint32 minChunkBytes = quint32(ContentChunker::minSize);

    struct Chunk {
        ChunkDigest hash{};
        quint32 rawLength = 0;
        quint32 packedLength = 0;
        quint32 pack = 0;
        quint64 packOffset = 0;
    };
    struct Segment {
        quint32 chunkCount = 0;
        quint64 rawBytes = 0;
        ChunkDigest contentHash{};
        ChunkDigest bodyHash{};
        qint64 bodyOffset = 0; // where its body starts in the index file (derived)
        quint64 fileOffset = 0; // where its first chunk starts in the file (derived)
    };
    struct Head {
        quint64 fileSize = 0;
        quint32 chunkCount = 0;
        QVector<ChunkDigest> packs;
        QVector<Segment> segments;
        qint64 headBytes = 0;  // derived
        qint64 indexBytes = 0; // the whole file, head and bodies (derived)
    };

    // The size of the head that `start` (at least fixedHeadBytes) begins; -1 with a
    // reason when it is no head or a head beyond the bounds.
    static qint64 headSize(const QByteArray &start, QString *why);
    // Reads a whole head (exactly headSize() bytes). False with a reason when any of
    // its numbers disagree with each other or the bounds (a segment too short for its
    // chunks counts: each chunk but the file's last has at least minChunkBytes).
    static bool readHead(const QByteArray &bytes, Head *head, QString *why);
    // Reads the body of `segment`: false with a reason unless it is exactly that
    // segment's body, hashes to it, its chunks add up to what the head says, and each
    // of them but the file's last has at least minChunkBytes.
    static bool readBody(const QByteArray &bytes, const Head &head, int segment, QVector<Chunk> *chunks,
                         QString *why);

    // Whether a segment ends after a chunk with this hash, being its `count`th.
    static bool endsSegment(const ChunkDigest &chunkHash, int count);
    // Adds one chunk to a segment's content hash.
    static void addToContent(ChunkHasher &hasher, const ChunkDigest &chunkHash, quint32 rawLength);

    // The whole index of a file made of `chunks` (in file order, in `packs`), cut into
    // segments; `id` gets the index's id.
    static QByteArray build(const QVector<Chunk> &chunks, const QVector<ChunkDigest> &packs, ChunkDigest *id);
};
