// The chunk format as both sides of an update read it: where files are cut, the index
// and the frames. Everything a reader takes from the network is tried with lies.
#include "core/ChunkCodec.h"
#include "core/ChunkHasher.h"
#include "core/ChunkIndex.h"
#include "core/ContentChunker.h"

#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

#include <zstd.h>

namespace {

// The same seed gives the same bytes, so cuts and hashes repeat from run to run. Only whole 32-bit
// words are filled: `size` must be a multiple of 4, or the last bytes stay uninitialised.
QByteArray noise(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    return data;
}

// Returns the end offset of each chunk, so chunks of 100 and 50 bytes give 100 and 150. Each cut
// is sought from the previous one onwards, and empty data gives an empty list. The loop ends only
// because a cut is at least one byte long.
QVector<qint64> boundaries(const QByteArray &data)
{
    QVector<qint64> ends;
    qint64 at = 0;
    while (at < data.size()) {
        at += ContentChunker::cut(reinterpret_cast<const unsigned char *>(data.constData()) + at, data.size() - at);
        ends.append(at);
    }
    return ends;
}

// A small index over `data`, cut as the publisher cuts, all chunks in one pack.
QByteArray indexOf(const QByteArray &data, ChunkDigest *id, QVector<ChunkIndex::Chunk> *chunksOut = nullptr)
{
    QVector<ChunkIndex::Chunk> chunks;
    qint64 start = 0;
    quint64 packOffset = 0;
    for (qint64 end : boundaries(data)) {
        ChunkIndex::Chunk chunk;
        chunk.hash = ChunkHasher::of(data.constData() + start, std::size_t(end - start));
        chunk.rawLength = quint32(end - start);
        // Nothing is compressed here. The entries only have to lie back to back in the pack, at 0,
        // 100, 200 and so on.
        chunk.packedLength = 100;
        chunk.packOffset = packOffset;
        packOffset += 100;
        chunks.append(chunk);
        start = end;
    }
    if (chunksOut)
        *chunksOut = chunks;
    // One pack is listed, so 0 is the only valid pack number; the "no such pack" row relies on
    // that.
    return ChunkIndex::build(chunks, {ChunkHasher::of(QByteArray("pack"))}, id);
}

// Overwrites four bytes in place, so `at` + 4 must not pass the end. data() detaches the array
// first, and the index it was copied from stays as it was.
void putU32(QByteArray &bytes, int at, quint32 value)
{
    qToLittleEndian(value, bytes.data() + at);
}

} // namespace

// The tests of lying heads and bodies start from an index that reads well and change one value, so
// a refusal can be put down to that value.
class TestChunkFormat : public QObject {
    Q_OBJECT
private slots:
    void cutsStayWhereTheContentIs();
    void indexReadsBackWhatWasBuilt();
    void lyingHeadsAreRefused_data();
    void lyingHeadsAreRefused();
    void lyingBodiesAreRefused_data();
    void lyingBodiesAreRefused();
    void shortChunksOnlyAtTheEnd_data();
    void shortChunksOnlyAtTheEnd();
    void framesDecodeToExactlyTheirLength_data();
    void framesDecodeToExactlyTheirLength();
};

void TestChunkFormat::cutsStayWhereTheContentIs()
{
    const QByteArray original = noise(8 * 1024 * 1024, 7);
    const QVector<qint64> before = boundaries(original);
    // Sizes stay within the bounds and cluster round the average.
    qint64 previous = 0;
    for (int i = 0; i < before.size(); ++i) {
        const qint64 size = before.at(i) - previous;
        // The last chunk is whatever the file has left and may be shorter than the minimum.
        if (i + 1 < before.size())
            QVERIFY(size >= ContentChunker::minSize);
        QVERIFY(size <= ContentChunker::maxSize);
        previous = before.at(i);
    }
    const double average = double(original.size()) / before.size();
    // For 8 MiB these limits allow from 86 to 170 chunks.
    QVERIFY2(average > 48 * 1024 && average < 96 * 1024, qPrintable(QString::number(average)));

    // Bytes inserted early move the cuts near them only: later cuts are found again,
    // shifted by the insertion.
    const int insertAt = 1000000;
    const QByteArray inserted = original.left(insertAt) + noise(5000, 9) + original.mid(insertAt);
    const QVector<qint64> after = boundaries(inserted);
    int kept = 0;
    for (qint64 cut : before) {
        // Cuts up to one maximal chunk behind the insertion may move while the chunker falls back
        // into step. Beyond that each old cut must turn up again 5000 bytes later, so one at
        // 3000000 would be looked for at 3005000.
        if (cut > insertAt + ContentChunker::maxSize && after.contains(cut + 5000))
            ++kept;
    }
    // Counts the cuts that had to survive, by the same condition as above; equal counts mean that
    // none was lost.
    int later = 0;
    for (qint64 cut : before)
        later += cut > insertAt + ContentChunker::maxSize;
    QCOMPARE(kept, later);
}

void TestChunkFormat::indexReadsBackWhatWasBuilt()
{
    // Large enough for several segments (ends where a chunk hash starts with 0).
    const QByteArray data = noise(48 * 1024 * 1024, 11);
    ChunkDigest id;
    QVector<ChunkIndex::Chunk> chunks;
    const QByteArray index = indexOf(data, &id, &chunks);

    // Read in two steps, as a reader without the whole index must: the fixed part tells how long
    // the head is, then the head is read at that length.
    const qint64 headSize = ChunkIndex::headSize(index.left(ChunkIndex::fixedHeadBytes), nullptr);
    QVERIFY(headSize > 0);
    // The id is the hash of the head alone. The bodies are still covered by it, since the head
    // holds a hash of each.
    QCOMPARE(ChunkHasher::of(index.left(int(headSize))), id);
    ChunkIndex::Head head;
    QString why;
    QVERIFY2(ChunkIndex::readHead(index.left(int(headSize)), &head, &why), qPrintable(why));
    QCOMPARE(head.fileSize, quint64(data.size()));
    QCOMPARE(head.indexBytes, qint64(index.size()));
    // With a single segment the loop below would show nothing about offsets and grouping across
    // segments.
    QVERIFY(head.segments.size() > 1);

    QVector<ChunkIndex::Chunk> readBack;
    quint64 readBytes = 0;
    for (int s = 0; s < head.segments.size(); ++s) {
        const ChunkIndex::Segment &segment = head.segments.at(s);
        QVector<ChunkIndex::Chunk> body;
        // bodyOffset counts from the start of the index, not from the end of the head.
        QVERIFY2(ChunkIndex::readBody(index.mid(int(segment.bodyOffset), int(segment.chunkCount) * ChunkIndex::chunkEntryBytes),
                                      head, s, &body, &why),
                 qPrintable(why));
        // Compared before this segment's lengths are added: a segment starts at the sum of all raw
        // lengths in the segments before it.
        QCOMPARE(segment.fileOffset, readBytes);
        for (const ChunkIndex::Chunk &chunk : body)
            readBytes += chunk.rawLength;
        readBack += body;
        // The segment ends where the rule says, so a launcher cutting its own copy
        // groups the same chunks.
        QVERIFY(ChunkIndex::endsSegment(body.last().hash, body.size()) || s + 1 == head.segments.size());
    }
    // Must come before the loop, which uses the positions of `chunks` to index `readBack`.
    QCOMPARE(readBack.size(), chunks.size());
    for (int i = 0; i < chunks.size(); ++i) {
        QCOMPARE(readBack.at(i).hash, chunks.at(i).hash);
        QCOMPARE(readBack.at(i).packOffset, chunks.at(i).packOffset);
    }

    // The empty file has an index too: no chunks, nothing else.
    ChunkDigest emptyId;
    const QByteArray empty = ChunkIndex::build({}, {}, &emptyId);
    QVERIFY(ChunkIndex::readHead(empty, &head, &why));
    QCOMPARE(head.fileSize, quint64(0));
}

// The fixed part takes bytes 0 to 31, the one pack the next 32, and the segment's entry starts at
// 64. Offset 72 is therefore 8 bytes into that entry.
void TestChunkFormat::lyingHeadsAreRefused_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<quint32>("value");
    // Offsets into a head of one segment and one pack (32 + 32 + 80 bytes).
    QTest::newRow("chunk count beyond the bound") << 24 << (ChunkIndex::maxChunks + 1);
    QTest::newRow("more segments than chunks") << 16 << quint32(1000);
    QTest::newRow("more packs than chunks") << 20 << quint32(100000);
    QTest::newRow("nonzero reserved word") << 28 << quint32(1);
    QTest::newRow("segment of no chunks") << 64 << quint32(0);
    QTest::newRow("segment over its chunk bound") << 64 << quint32(ChunkIndex::maxSegmentChunks + 1);
    QTest::newRow("segment size beyond its chunks") << 72 << quint32(0xffffffff);
    QTest::newRow("file size disagrees with the segments") << 8 << quint32(12345);
}

void TestChunkFormat::lyingHeadsAreRefused()
{
    QFETCH(int, offset);
    QFETCH(quint32, value);
    ChunkDigest id;
    const QByteArray index = indexOf(noise(200 * 1024, 3), &id);
    ChunkIndex::Head head;
    QVERIFY(ChunkIndex::readHead(index.left(32 + 32 + 80), &head, nullptr));
    // The offsets in the rows hold only for this layout, so the test stops here if the data ever
    // falls into more segments.
    QCOMPARE(head.segments.size(), 1);

    QByteArray lie = index.left(32 + 32 + 80);
    putU32(lie, offset, value);
    QString why;
    const qint64 size = ChunkIndex::headSize(lie, &why);
    // A lie may be refused by headSize, which works from the counts, or by readHead. A size larger
    // than the bytes at hand is no refusal by itself: readHead is then left out, and the check
    // below fails unless headSize gave a reason.
    if (size > 0 && size <= lie.size())
        QVERIFY(!ChunkIndex::readHead(lie.left(int(size)), &head, &why));
    QVERIFY(!why.isEmpty());
    // A cut-short head is never read as one.
    QVERIFY(!ChunkIndex::readHead(index.left(32 + 32 + 79), &head, nullptr));
}

void TestChunkFormat::lyingBodiesAreRefused_data()
{
    QTest::addColumn<int>("offset"); // into the first chunk entry
    QTest::addColumn<quint32>("value");
    // When false, the head keeps the hash of the true body.
    QTest::addColumn<bool>("rehash"); // the body hash in the head made to fit the lie
    QTest::newRow("changed length, head untouched") << 32 << quint32(17) << false;
    QTest::newRow("chunk longer than any chunk") << 32 << quint32(ContentChunker::maxSize + 1) << true;
    QTest::newRow("packed length beyond zstd's bound") << 36 << (ChunkIndex::maxPackedChunkBytes + 1) << true;
    // The index lists one pack, so 1 is the first number past the end of the list.
    QTest::newRow("no such pack") << 40 << quint32(1) << true;
    QTest::newRow("offset beyond the bound") << 52 << quint32(0x00020000) << true;
    QTest::newRow("lengths no longer add up") << 32 << quint32(1000) << true;
}

void TestChunkFormat::lyingBodiesAreRefused()
{
    QFETCH(int, offset);
    QFETCH(quint32, value);
    QFETCH(bool, rehash);
    ChunkDigest id;
    QByteArray index = indexOf(noise(200 * 1024, 5), &id);
    const int headSize = 32 + 32 + 80;
    // With one segment, everything behind the head is that segment's body.
    QByteArray body = index.mid(headSize);
    putU32(body, offset, value);
    QByteArray headBytes = index.left(headSize);
    // Without this step a changed body is already refused for not matching its hash. With the hash
    // made to fit, the refusal has to come from the checks on the values themselves.
    if (rehash) {
        const ChunkDigest bodyHash = ChunkHasher::of(body);
        // 112 bytes in, which is 48 into the segment's entry, lies the hash of its body.
        headBytes.replace(32 + 32 + 48, int(bodyHash.size()),
                          QByteArray(reinterpret_cast<const char *>(bodyHash.data()), int(bodyHash.size())));
    }
    ChunkIndex::Head head;
    // The head alone must still be accepted: its body hash can't be compared before the body is
    // there.
    QVERIFY(ChunkIndex::readHead(headBytes, &head, nullptr));
    QVector<ChunkIndex::Chunk> chunks;
    QString why;
    QVERIFY(!ChunkIndex::readBody(body, head, 0, &chunks, &why));
    // A refused body leaves the output empty, so a caller never gets chunks from it.
    QVERIFY(chunks.isEmpty());
    QVERIFY(!why.isEmpty());
    // The true body, one byte short, is refused too, and a reader may pass nullptr when it doesn't
    // want the reason.
    QVERIFY(!ChunkIndex::readBody(index.mid(headSize, body.size() - 1), head, 0, &chunks, nullptr));
}

void TestChunkFormat::shortChunksOnlyAtTheEnd_data()
{
    // Chunk lengths in file order; a negative one also ends its segment (the chunk's
    // hash starts with a zero byte). Indexes that hold together in every other way.
    QTest::addColumn<QVector<int>>("lengths");
    QTest::addColumn<bool>("readable");
    const int least = int(ChunkIndex::minChunkBytes);
    QTest::newRow("file shorter than the minimum") << QVector<int>{1} << true;
    QTest::newRow("short last chunk") << QVector<int>{least, least + 1, 7} << true;
    // Gives two segments, the first of one chunk and the second of two; the 7-byte chunk is last
    // in the file.
    QTest::newRow("short last chunk after a segment") << QVector<int>{-least, least, 7} << true;
    QTest::newRow("one-byte chunks") << QVector<int>{1, 1, 1, 1} << false;
    QTest::newRow("short chunk amid long ones") << QVector<int>{least, least - 1, least} << false;
    // Ending a segment is no excuse for a short chunk; only ending the file is.
    QTest::newRow("short chunk ending a segment") << QVector<int>{least, -(least - 1), least} << false;
    QTest::newRow("short first chunk") << QVector<int>{100, least} << false;
}

void TestChunkFormat::shortChunksOnlyAtTheEnd()
{
    QFETCH(QVector<int>, lengths);
    QFETCH(bool, readable);
    QVector<ChunkIndex::Chunk> chunks;
    quint64 packOffset = 0;
    for (int i = 0; i < lengths.size(); ++i) {
        ChunkIndex::Chunk chunk;
        // Hashing the position gives each chunk a hash of its own, even where lengths repeat.
        chunk.hash = ChunkHasher::of(QByteArray::number(i));
        // The first byte is set in both cases: 0 ends the segment here, and 1 keeps a hash that
        // happens to start with zero from ending one by accident.
        chunk.hash[0] = lengths.at(i) < 0 ? 0 : 1;
        chunk.rawLength = quint32(qAbs(lengths.at(i)));
        chunk.packedLength = 100;
        chunk.packOffset = packOffset;
        packOffset += 100;
        chunks.append(chunk);
    }
    ChunkDigest id;
    // build writes these indexes without refusing the short chunks, so it is the reading side that
    // is tested.
    const QByteArray index = ChunkIndex::build(chunks, {ChunkHasher::of(QByteArray("pack"))}, &id);
    QString why;
    const qint64 headSize = ChunkIndex::headSize(index.left(ChunkIndex::fixedHeadBytes), &why);
    QVERIFY2(headSize > 0, qPrintable(why));
    ChunkIndex::Head head;
    // The refusal may come from the head or from a body. `read` turns false at the first one and
    // stops the loop, so `why` keeps the reason given there.
    bool read = ChunkIndex::readHead(index.left(int(headSize)), &head, &why);
    int chunksRead = 0;
    for (int s = 0; read && s < head.segments.size(); ++s) {
        const ChunkIndex::Segment &segment = head.segments.at(s);
        QVector<ChunkIndex::Chunk> body;
        read = ChunkIndex::readBody(index.mid(int(segment.bodyOffset), int(segment.chunkCount) * ChunkIndex::chunkEntryBytes),
                                    head, s, &body, &why);
        chunksRead += body.size();
    }
    QCOMPARE(read, readable);
    if (readable)
        QCOMPARE(chunksRead, lengths.size());
    else
        QVERIFY(!why.isEmpty());
}

void TestChunkFormat::framesDecodeToExactlyTheirLength_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("rawLength");
    QTest::addColumn<bool>("valid");

    ChunkCodec codec;
    const QByteArray text = QByteArray("a chunk of text, ").repeated(3000);
    const QByteArray frame = codec.encode(text.constData(), text.size(), 19);
    // The text is 17 bytes 3000 times over, 51000 in all, so the frame must stay below 5100.
    QVERIFY(!frame.isEmpty() && frame.size() < text.size() / 10);
    QTest::newRow("whole") << frame << text.size() << true;
    // The next rows use the same good frame; only the claimed length is wrong, by one byte either
    // way.
    QTest::newRow("claims less than it holds") << frame << text.size() - 1 << false;
    QTest::newRow("claims more than it holds") << frame << text.size() + 1 << false;
    QTest::newRow("cut short") << frame.left(frame.size() - 3) << text.size() << false;
    // Each frame is good by itself, but a chunk is exactly one frame with nothing behind it.
    QTest::newRow("a second frame behind it") << frame + frame << text.size() << false;
    QTest::newRow("not zstd") << QByteArray("bzh91AY&SY") << 10 << false;

    // A bomb: a frame of a few hundred bytes that would decode to 64 MiB, without its
    // size in the header, said to be a maximal chunk.
    const QByteArray zeros(64 * 1024 * 1024, '\0');
    ZSTD_CCtx *context = ZSTD_createCCtx();
    // With the size left out of the frame's header, a decoder can't refuse by comparing lengths up
    // front; it has to stop when its room runs out.
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    QByteArray bomb(int(ZSTD_compressBound(zeros.size())), Qt::Uninitialized);
    ZSTD_inBuffer in{zeros.constData(), size_t(zeros.size()), 0};
    ZSTD_outBuffer out{bomb.data(), size_t(bomb.size()), 0};
    // The output has the room ZSTD_compressBound asks for, so one call with ZSTD_e_end finishes
    // the frame, and out.pos is then its length.
    ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    bomb.resize(int(out.pos));
    QVERIFY(bomb.size() < 64 * 1024);
    QTest::newRow("bomb without a size") << bomb << int(ContentChunker::maxSize) << false;
}

void TestChunkFormat::framesDecodeToExactlyTheirLength()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, rawLength);
    QFETCH(bool, valid);
    ChunkCodec codec;
    // The output has exactly the room the index allows; a guard behind it shows that
    // nothing was written past it.
    QByteArray out(rawLength + 16, '\x5a');
    // The raw length serves as both the room and the exact size expected, so decoding to fewer
    // bytes is refused as well as to more.
    QCOMPARE(codec.decode(frame.constData(), frame.size(), out.data(), rawLength), valid);
    // Holds for refused frames too. Where 51000 bytes are said to be 50999, a single byte too many
    // would already change the guard.
    QCOMPARE(out.right(16), QByteArray(16, '\x5a'));
}

QTEST_GUILESS_MAIN(TestChunkFormat)
#include "tst_chunkformat.moc"
