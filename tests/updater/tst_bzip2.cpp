/*
 * Checks the bzip2 decoder against streams packed by libbz2, both in the form that returns the
 * whole result and in the form that is fed pieces and hands output to a callback. In the first, a
 * cut or damaged stream must give an empty array. In the second, output may already have been
 * handed on before the failure shows, so the state returned by finish is what counts. Random input
 * comes from fixed seeds, so a failing run can be repeated.
 */
#include "updater/Bzip2Decoder.h"

#include "PeakMemory.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtTest>

#include <bzlib.h>

#include <vector>

// Lets a test data column carry the list of piece sizes, which travels through QVariant. It has to
// stand at global scope, ahead of the first use.
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// Compressed by the library itself, independently of the decoder under test.
QByteArray compress(const QByteArray &data, int blockSize100k = 9)
{
    // The library's documented worst case: 1% larger plus 600 bytes.
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
    QByteArray packed(static_cast<int>(size), Qt::Uninitialized);
    // The size goes in as the capacity of the buffer and comes back as the length of the stream,
    // which the resize below relies on.
    const int result = BZ2_bzBuffToBuffCompress(packed.data(), &size, const_cast<char *>(data.constData()),
                                                static_cast<unsigned>(data.size()), blockSize100k, 0, 0);
    // QVERIFY would not do here: on failure it returns without a value, and this function must
    // return one.
    if (result != BZ_OK)
        qFatal("bzip2 compression failed: %d", result);
    packed.resize(static_cast<int>(size));
    return packed;
}

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &byte : bytes)
        byte = static_cast<char>(generator.bounded(256));
    return bytes;
}

QByteArray text()
{
    QByteArray lines;
    for (int i = 0; i < 2000; ++i)
        lines += "Строка " + QByteArray::number(i) + " of the client file\n";
    return lines;
}

QByteArray md5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

// The output is kept whatever the final state is, so a failed stream can still have bytes here.
struct Decoded {
    Bzip2Decoder::State state = Bzip2Decoder::State::Running;
    QByteArray output;
    qint64 largestPiece = 0;
};

// Feeds `packed` in pieces of the given sizes, cycling through them.
Decoded decodeInPieces(const QByteArray &packed, const std::vector<int> &pieceSizes)
{
    Decoded decoded;
    const Bzip2Decoder::Output collect = [&decoded](const char *data, qint64 size) {
        // A failure here leaves only the callback. It is recorded, but the decoding goes on.
        QVERIFY(size > 0);
        decoded.largestPiece = std::max(decoded.largestPiece, size);
        decoded.output.append(data, static_cast<int>(size));
    };
    Bzip2Decoder decoder;
    int offset = 0;
    // The list must not be empty and needs a positive size to get anywhere. With {7, 4093, 1,
    // 65537, 300} the sixth piece is 7 bytes again, and the last piece is cut to what is left.
    for (size_t i = 0; offset < packed.size(); ++i) {
        const int size = std::min(pieceSizes[i % pieceSizes.size()], packed.size() - offset);
        // The returned state is not looked at, so feeding goes on after the end of the stream and
        // trailing bytes reach the decoder too.
        decoder.feed(packed.constData() + offset, size, collect);
        offset += size;
    }
    decoded.state = decoder.finish(collect);
    return decoded;
}

} // namespace

class TestBzip2 : public QObject {
    Q_OBJECT

private slots:
    void decompressBzip2_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray plain = text();
        const QByteArray packed = compress(plain);
        // Small blocks, so that the stream has many and a cut can fall between two.
        const QByteArray binary = randomBytes(450 * 1000, 7);
        // Level 1 means blocks of about 100,000 bytes, so 450,000 random bytes fill at least five.
        const QByteArray packedBinary = compress(binary, 1);

        QTest::newRow("text") << packed << plain;
        QTest::newRow("every byte value, several blocks") << packedBinary << binary;
        QTest::newRow("stream of an empty file") << compress(QByteArray()) << QByteArray();
        // In this and the following damaged rows, an empty result stands for refusal. A valid
        // stream of an empty file gives the same value, so the result alone does not tell the two
        // apart.
        QTest::newRow("empty input") << QByteArray() << QByteArray();
        QTest::newRow("not bzip2 at all")
            << QByteArray("PK\x03\x04 this is a zip header, not bzip2") << QByteArray();
        // The four signature bytes are valid, so the decoder gets past them and has to fail on the
        // block that should follow.
        QTest::newRow("bzip2 signature, then garbage")
            << QByteArray("BZh9") + randomBytes(5000, 3) << QByteArray();
        QTest::newRow("signature only") << packed.left(4) << QByteArray();
        QTest::newRow("cut after the first byte") << packed.left(1) << QByteArray();
        QTest::newRow("cut in the middle") << packed.left(packed.size() / 2) << QByteArray();
        QTest::newRow("last byte missing") << packed.left(packed.size() - 1) << QByteArray();
        // Several whole blocks come before the cut, yet the result must be empty and not the part
        // that could be decoded.
        QTest::newRow("cut between blocks of many")
            << packedBinary.left(packedBinary.size() * 3 / 4) << QByteArray();
        QByteArray flipped = packedBinary;
        // Flips a single bit. Each bzip2 block carries a checksum of its data.
        flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
        QTest::newRow("one byte changed inside a block") << flipped << QByteArray();
        QTest::newRow("trailing bytes ignored") << packed + "trailing junk after the stream" << plain;
        // The bzip2 tool would decode both streams one after the other; this decoder stops at the
        // end of the first.
        QTest::newRow("only the first of two streams") << packed + compress("second stream") << plain;
    }

    void decompressBzip2()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        // The leading colons are needed: inside the class the plain name means this test slot.
        const QByteArray result = ::decompressBzip2(input);
        // The sizes are compared first because their message is readable; the contents are only
        // checked for equality.
        QCOMPARE(result.size(), expected.size());
        QVERIFY(result == expected);
    }

    // However the input is cut into pieces, the output is the same, handed on in
    // pieces no bigger than the decoder's buffer.
    void piecesOfAnySizeDecodeAlike_data()
    {
        QTest::addColumn<std::vector<int>>("pieceSizes");
        QTest::newRow("byte by byte") << std::vector<int>{1};
        QTest::newRow("odd sizes") << std::vector<int>{7, 4093, 1, 65537, 300};
        QTest::newRow("large pieces") << std::vector<int>{1 << 20};
    }

    void piecesOfAnySizeDecodeAlike()
    {
        QFETCH(std::vector<int>, pieceSizes);
        // Random bytes fill several blocks, while the 3 MiB run of one letter packs into very
        // little, so a small piece of input has to yield many pieces of output.
        const QByteArray plain = randomBytes(300 * 1000, 11) + text() + QByteArray(3 << 20, 'z');
        const QByteArray packed = compress(plain, 1);
        // The extra bytes must not disturb a stream that has already finished.
        const Decoded decoded = decodeInPieces(packed + "tail", pieceSizes);
        QCOMPARE(int(decoded.state), int(Bzip2Decoder::State::Finished));
        QCOMPARE(decoded.output.size(), plain.size());
        QVERIFY(decoded.output == plain);
        QVERIFY(decoded.largestPiece <= Bzip2Decoder::outputChunkSize);
    }

    void cutStreamFailsWhenInputEnds()
    {
        const QByteArray packed = compress(randomBytes(250 * 1000, 5), 1);
        Bzip2Decoder decoder;
        qint64 produced = 0;
        const Bzip2Decoder::Output count = [&produced](const char *, qint64 size) {
            produced += size;
        };
        // A bzip2 stream closes with a 48-bit end mark and a 32-bit checksum, 10 bytes in all.
        // Without them the blocks are whole but the end never comes, so the decoder still waits
        // for more.
        QCOMPARE(int(decoder.feed(packed.constData(), packed.size() - 10, count)),
                 int(Bzip2Decoder::State::Running));
        QCOMPARE(int(decoder.finish(count)), int(Bzip2Decoder::State::Failed));
        // The complete blocks before the cut were handed on; the failure is the verdict.
        QVERIFY(produced > 0);
        // Nothing more happens once it has failed.
        QCOMPARE(int(decoder.feed(packed.constData(), packed.size(), count)),
                 int(Bzip2Decoder::State::Failed));
    }

    void finishWithoutInputFails()
    {
        Bzip2Decoder decoder;
        QCOMPARE(int(decoder.finish([](const char *, qint64) { QFAIL("no output expected"); })),
                 int(Bzip2Decoder::State::Failed));
    }

    // 64 MiB of zeros pack into a few hundred bytes: fed in small pieces, the decoder
    // hands the output on as it goes and never holds it.
    void outputLimit_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("finishes");
        // Must stay equal to the length of the data in outputLimit, or the rows at the edge miss
        // the edge.
        const qint64 size = 3 * 1024 * 1024 + 5; // several output pieces
        QTest::newRow("well above") << size * 2 << true;
        // The limit is inclusive: output of exactly that many bytes still finishes.
        QTest::newRow("exactly the size") << size << true;
        QTest::newRow("one byte short") << size - 1 << false;
        QTest::newRow("a fraction") << size / 10 << false;
        QTest::newRow("nothing") << qint64(0) << false;
    }

    void outputLimit()
    {
        QFETCH(qint64, limit);
        QFETCH(bool, finishes);
        // The text is 72,890 bytes long, so 60 copies give 4,373,400, enough to cut from. The next
        // line catches a text that has become too short.
        const QByteArray data = text().repeated(60).left(3 * 1024 * 1024 + 5);
        QCOMPARE(data.size(), 3 * 1024 * 1024 + 5);
        const QByteArray packed = compress(data);
        qint64 handedOn = 0;
        const Bzip2Decoder::Output count = [&handedOn](const char *, qint64 size) { handedOn += size; };
        Bzip2Decoder decoder;
        decoder.setOutputLimit(limit);
        decoder.feed(packed.constData(), packed.size(), count);
        const Bzip2Decoder::State state = decoder.finish(count);
        QCOMPARE(state == Bzip2Decoder::State::Finished, finishes);
        // The stream itself is sound, so the limit is the only reason to fail, and the decoder
        // must say so.
        QCOMPARE(decoder.overflowed(), !finishes);
        // Holds in the failing rows too: nothing beyond the limit may reach the callback, even
        // though output before it may.
        QVERIFY(handedOn <= limit);
        if (finishes)
            QCOMPARE(handedOn, qint64(data.size()));
    }

    void hugeOutputStaysOutOfMemory()
    {
        const int size = 64 * 1024 * 1024;
        QByteArray zeros(size, '\0');
        const QByteArray packed = compress(zeros);
        const QByteArray expectedDigest = md5(zeros);
        // Released before measuring, so that these 64 MiB are not part of the starting figure. The
        // digest above stands in for them later.
        zeros = QByteArray();
        QVERIFY(packed.size() < 1024 * 1024);

        if (!PeakMemory::meaningful())
            QSKIP("memory figures mean nothing under a sanitizer");
        // The order matters: without the reset, the peak would still include the zeros made above,
        // and the starting size has to be read before the decoder exists.
        QVERIFY(PeakMemory::resetPeak());
        const qint64 before = PeakMemory::resident();
        QCryptographicHash digest(QCryptographicHash::Md5);
        qint64 total = 0;
        bool allZero = true;
        const Bzip2Decoder::Output consume = [&](const char *data, qint64 length) {
            digest.addData(data, static_cast<int>(length));
            total += length;
            // Looks only at the ends of each piece; the digest covers the bytes between.
            allZero = allZero && data[0] == 0 && data[length - 1] == 0;
        };
        Bzip2Decoder decoder;
        for (int offset = 0; offset < packed.size(); offset += 64)
            decoder.feed(packed.constData() + offset, std::min(64, packed.size() - offset), consume);
        QCOMPARE(int(decoder.finish(consume)), int(Bzip2Decoder::State::Finished));
        // Read before the in-memory form runs below, since that one holds the whole output and
        // would raise the peak.
        const qint64 growth = PeakMemory::peak() - before;

        QCOMPARE(total, qint64(size));
        QVERIFY(allZero);
        QCOMPARE(digest.result(), expectedDigest);
        // The decoder's working memory (a few MiB), nothing like the 64 MiB it produced.
        QVERIFY2(growth < 16 * 1024 * 1024, qPrintable(QString::number(growth)));

        // The in-memory form gives the same bytes.
        const QByteArray whole = ::decompressBzip2(packed);
        QCOMPARE(whole.size(), size);
        QCOMPARE(md5(whole), expectedDigest);
    }
};

QTEST_GUILESS_MAIN(TestBzip2)
#include "tst_bzip2.moc"
