#include "core/AppInfo.h"
#include "net/Payload.h"
#include "support/LogFile.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QtTest>

#include <cstdlib>

namespace {

// Spelled out here rather than taken from the code: the text is what operators grep for.
const QString mismatchLine = QStringLiteral("crypt: не удалось раскодировать данные!");
const QString referenceScript = QStringLiteral(PELMORA_TESTS_SOURCE_DIR "/net/payload_reference.py");

QByteArray md5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

QByteArray everyByteValue()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes += char(i);
    return bytes;
}

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// The bare zlib stream, as a peer would compute it.
QByteArray zlibStream(const QByteArray &text)
{
    return qCompress(text, 6).mid(4);
}

// An envelope with a correct check around any key and stream, so the decoder's later
// steps can be fed what no encoder would make.
QByteArray envelopeAround(const QByteArray &key, const QByteArray &stream)
{
    QByteArray record = key;
    for (int i = 0; i < stream.size(); ++i)
        record += char(stream.at(i) ^ key.at(i % key.size()));
    record += md5(record).left(4);
    return QByteArrayLiteral("VLX\x06") + record.toHex();
}

// A record of `size` bytes with a correct check, hex-encoded behind tag and kind.
QByteArray checkedRecord(int size)
{
    const QByteArray record = randomBytes(size, quint32(size) + 7);
    return QByteArrayLiteral("VLX\x06") + (record + md5(record).left(4)).toHex();
}

int mismatchLines()
{
    return LogFile::count(mismatchLine);
}

QByteArray otherHexDigit(char digit)
{
    return QByteArray(1, digit == '0' ? '1' : '0');
}

struct ReferenceRun {
    int exitCode = -1;
    QByteArray output;
};

ReferenceRun runReference(const QString &python, const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    process.start(python, QStringList{referenceScript} + arguments);
    ReferenceRun run;
    if (!process.waitForStarted(20000))
        return run;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.output = process.readAllStandardOutput();
    return run;
}

} // namespace

class TestPayload : public QObject {
    Q_OBJECT

    QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));

    // Rows shared by the round trip and the cross-checks.
    void dataRows()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("short text") << QByteArray("hello");
        QTest::newRow("Cyrillic UTF-8") << QString::fromUtf8("Ошибка авторизации: неверный пароль").toUtf8();
        QTest::newRow("every byte value") << everyByteValue();
        QTest::newRow("4 MB of random bytes") << randomBytes(4 * 1024 * 1024, 1);
    }

private slots:
    void fixedVectors_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<int>("r1");
        QTest::addColumn<int>("r2");
        QTest::addColumn<QByteArray>("envelope");
        // Made by `payload_reference.py vectors`.
        // clang-format off
        QTest::newRow("empty data")
            << QByteArray()
            << QByteArray("06") << 0 << 0
            << QByteArrayLiteral("VLX\x06"
                "cfcd208495d565ef66e7dff9f98764dacfcd208495d565ef66e7dff9f98764da5f6c93c6");
        QTest::newRow("short text")
            << QByteArray("hello")
            << QByteArray("06") << 1 << 2
            << QByteArrayLiteral("VLX\x06"
                "c81e728d9d4c2f636f067f89cc14862cc4ca4238a0b923820dcc509a6f75849bb08239f992676111"
                "d8b67a89c05a84bc9f72fed6");
        QTest::newRow("Cyrillic text")
            << QByteArray("Привет, мир!")
            << QByteArray("01") << 32767 << 12345
            << QByteArrayLiteral("VLX\x01"
                "827ccb0eea8a706c4c34a16891f84e7b7cf91b300ff3ecef82c59dd47b89253afae0f8fe38853a9b"
                "3f02909860f162320d8eed4179fac0ec73e680e77bfd1632b6f2bc56af");
        QTest::newRow("authentication request")
            << QByteArray(R"({"login":"user","password":"5f4dcc3b5aa765d61d8327deb882cf99"})")
            << QByteArray("06") << 4242 << 17
            << QByteArrayLiteral("VLX\x06"
                "70efdf2ec9b086079795c442636b55fbfe7ecc4de28b2c83c016b5c6c2acd826087394833d9ac835"
                "ddbc8c88975fa637f5d546c71247d8f2363c3a4a32079217c243535ccf3ae182726f7d45062e0302"
                "9b8449f6877379c6da500c8294e861822716b98badf7037c0d6d7f3a062e309e65042a543a892c5f"
                "c90a78eb6853d1");
        QTest::newRow("every byte value")
            << everyByteValue()
            << QByteArray("ff") << 100 << 32767
            << QByteArrayLiteral("VLX\xff"
                "7cf91b300ff3ecef82c59dd47b89253af899139df5e1059396431415e770c6dd04651ef13a9168ef"
                "82c52dd34a69134e38441c408596e266db5b52f57fabd70446ae2357d98aea5d7a42ec51bd79600d"
                "76bda5d250062b7710e9015a0e2408c2a94e4584792c99e039c9c3acf646a4f7d65ebf42b93b3997"
                "4e53df2f5a597ea35e82d99076238f11f81f6cd78e9ead7be0595e8ffba61b96ee565f77fc53284d"
                "f03c87b6c465a51f1b64714734af717ef1c3d99ea4430acedb4347d2fdafee7ca899b6eac1543d2a"
                "06183646ac6a7b0ad4fc2fbb9ed7acdbaf52482648267979954d71d3b5e1035e2f0520b3a1fecd1b"
                "8a093ee39bc670f6923b0f279023f92ca5d2fefd380edfbf6966e4c341e53a144a91223ae140ba91"
                "ab830e3e127e717f6dfea1b5375c71c34b4e2f31ec8b5a0a85cc0bcd98c56d30963bebe81a738ea0"
                "0e300e3e7c4c");
        // clang-format on
    }

    void fixedVectors()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, kind);
        QFETCH(int, r1);
        QFETCH(int, r2);
        QFETCH(QByteArray, envelope);
        QCOMPARE(encodePayloadWithDraws(data, kind, r1, r2), envelope);
        QCOMPARE(decodePayload(envelope), data);
    }

    void roundTrip_data()
    {
        dataRows();
        // Inflates to far more than the stream's own length, the starting size of the
        // output buffer.
        QTest::newRow("8 MB of zero bytes") << QByteArray(8 * 1024 * 1024, '\0');
    }

    void roundTrip()
    {
        QFETCH(QByteArray, data);
        const int before = mismatchLines();
        const QByteArray first = encodePayload(data, "06");
        const QByteArray second = encodePayload(data, "06");

        QVERIFY(first.startsWith(QByteArrayLiteral("VLX\x06")));
        const int n = data.isEmpty() ? 0 : zlibStream(data.toBase64()).size();
        QCOMPARE(first.size(), 4 + 2 * (36 + n));
        QCOMPARE(second.size(), first.size());
        QVERIFY(first.mid(4) == first.mid(4).toLower());

        QVERIFY(first != second);
        QCOMPARE(decodePayload(first), data);
        QCOMPARE(decodePayload(second), data);
        QCOMPARE(mismatchLines(), before);
    }

    // The key is MD5 of the second draw, then MD5 of the first, both from the
    // process's standard generator.
    void drawsFromTheStandardGenerator()
    {
        const QByteArray data("draws");
        AppInfo::seedRandomOnce();
        std::srand(4711);
        const int r1 = AppInfo::randomDraw();
        const int r2 = AppInfo::randomDraw();
        QVERIFY(r1 != r2);
        std::srand(4711);
        const QByteArray envelope = encodePayload(data, "06");
        QCOMPARE(envelope, encodePayloadWithDraws(data, "06", r1, r2));
        QCOMPARE(envelope.mid(4, 64), (md5(QByteArray::number(r2)) + md5(QByteArray::number(r1))).toHex());
    }

    void kindByte_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<int>("byte");
        QTest::newRow("authentication request") << QByteArray("06") << 0x06;
        QTest::newRow("status record") << QByteArray("01") << 0x01;
        QTest::newRow("upper case") << QByteArray("FE") << 0xFE;
        QTest::newRow("lower case") << QByteArray("fe") << 0xFE;
        QTest::newRow("not hex") << QByteArray("zz") << 0;
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("more than a byte") << QByteArray("100") << 0;
    }

    void kindByte()
    {
        QFETCH(QByteArray, kind);
        QFETCH(int, byte);
        const QByteArray envelope = encodePayloadWithDraws("x", kind, 3, 4);
        QCOMPARE(int(quint8(envelope.at(3))), byte);
        QCOMPARE(envelope.mid(4), encodePayloadWithDraws("x", "06", 3, 4).mid(4));
    }

    // Key, stream and check alike: a record long enough for the key to repeat over
    // the stream, every digit changed in turn.
    void anyChangedDigitFails()
    {
        const QByteArray data =
            QByteArray(R"({"errno":0,"sid":"0123456789abcdef","text":"Добро пожаловать"})");
        const QByteArray envelope = encodePayloadWithDraws(data, "06", 321, 654);
        QVERIFY((envelope.size() - 4) / 2 > 36 + 32);
        QCOMPARE(decodePayload(envelope), data);

        const int before = mismatchLines();
        for (int i = 4; i < envelope.size(); ++i) {
            QByteArray changed = envelope;
            changed.replace(i, 1, otherHexDigit(envelope.at(i)));
            QVERIFY2(decodePayload(changed).isEmpty(), qPrintable(QStringLiteral("digit %1").arg(i)));
        }
        QCOMPARE(mismatchLines() - before, envelope.size() - 4);
    }

    void ignoredParts_data()
    {
        const QByteArray data("{\"login\":\"игрок\"}");
        const QByteArray envelope = encodePayloadWithDraws(data, "06", 11, 22);
        const QByteArray hexText = envelope.mid(4);
        QByteArray spaced;
        for (int i = 0; i < hexText.size(); i += 8)
            spaced += hexText.mid(i, 8) + (i % 64 == 56 ? "\r\n" : " ");

        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("as made") << envelope << data;
        QTest::newRow("tag removed") << envelope.mid(3) << data;
        QTest::newRow("tag changed") << QByteArray("XYZ") + envelope.mid(3) << data;
        QTest::newRow("kind removed") << QByteArray("VLX") + hexText << data;
        QTest::newRow("kind changed") << QByteArray("VLX\x01") + hexText << data;
        QTest::newRow("tag and kind removed") << hexText << data;
        QTest::newRow("upper-case digits") << QByteArray("VLX\x06") + hexText.toUpper() << data;
        QTest::newRow("white space between digits") << QByteArray("VLX\x06") + spaced << data;
    }

    void ignoredParts()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, data);
        const int before = mismatchLines();
        QCOMPARE(decodePayload(body), data);
        QCOMPARE(mismatchLines(), before);
    }

    // Pairs are counted from the end: with one digit too few, the first digit alone
    // makes the first byte.
    void oddDigitCount()
    {
        int r2 = 0;
        while (quint8(md5(QByteArray::number(r2)).at(0)) >= 0x10)
            ++r2;
        const QByteArray data("odd");
        const QByteArray envelope = encodePayloadWithDraws(data, "06", 5, r2);
        QCOMPARE(envelope.at(4), '0');

        QByteArray shortened = envelope;
        shortened.remove(4, 1);
        QCOMPARE((shortened.size() - 4) % 2, 1);
        const int before = mismatchLines();
        QCOMPARE(decodePayload(shortened), data);
        QCOMPARE(mismatchLines(), before);

        // One digit too many shifts every pair instead.
        QVERIFY(decodePayload(envelope + "0").isEmpty());
        QCOMPARE(mismatchLines(), before + 1);
    }

    void failures_data()
    {
        const QByteArray key = md5("1") + md5("2");
        const QByteArray good = zlibStream(QByteArray("aGVsbG8="));
        const QByteArray envelope = encodePayloadWithDraws("payload", "06", 8, 9);

        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("logLines");
        QTest::newRow("plain JSON") << QByteArray(R"({"errno":0,"sid":"deadbeef","text":"ok"})") << 1;
        QTest::newRow("empty body") << QByteArray() << 1;
        QTest::newRow("fewer than 4 bytes") << QByteArray("VLX\x06"
                                                          "0a0b0c")
                                            << 1;
        QTest::newRow("kind byte is a hex digit") << QByteArray("VLXa") + envelope.mid(4) << 1;
        QTest::newRow("digit appended") << envelope + "0" << 1;
        QTest::newRow("half of the envelope") << envelope.left(4 + (envelope.size() - 4) / 2) << 1;
        QTest::newRow("valid check over 0 bytes") << checkedRecord(0) << 0;
        QTest::newRow("valid check over 1 byte") << checkedRecord(1) << 0;
        QTest::newRow("valid check over 31 bytes") << checkedRecord(31) << 0;
        QTest::newRow("valid check over 32 bytes") << checkedRecord(32) << 0;
        QTest::newRow("valid check, stream not zlib") << envelopeAround(key, "not a zlib stream") << 0;
        QTest::newRow("valid check, stream cut short") << envelopeAround(key, good.chopped(3)) << 0;
        QTest::newRow("valid check, stream of nothing") << envelopeAround(key, zlibStream("")) << 0;
    }

    void failures()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, logLines);
        const int before = mismatchLines();
        QCOMPARE(decodePayload(body), QByteArray());
        QCOMPARE(mismatchLines() - before, logLines);
    }

    void inflationIsBounded_data()
    {
        QTest::addColumn<int>("textSize");
        QTest::addColumn<bool>("decodes");
        // 16 MiB of Base64 text is the most an envelope may carry; a few kilobytes of
        // stream inflate to that much.
        QTest::newRow("at the bound") << 16 * 1024 * 1024 << true;
        QTest::newRow("4 bytes beyond") << 16 * 1024 * 1024 + 4 << false;
        QTest::newRow("far beyond") << 64 * 1024 * 1024 << false;
    }

    void inflationIsBounded()
    {
        QFETCH(int, textSize);
        QFETCH(bool, decodes);
        const QByteArray stream = zlibStream(QByteArray(textSize, 'A'));
        QVERIFY(stream.size() < 512 * 1024);
        const QByteArray data = decodePayload(envelopeAround(md5("1") + md5("2"), stream));
        QCOMPARE(data.size(), decodes ? textSize / 4 * 3 : 0);
    }

    void lenientBase64_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("padded") << QByteArray("aGVsbG8gd29ybGQ=") << QByteArray("hello world");
        QTest::newRow("unpadded") << QByteArray("aGVsbG8gd29ybGQ") << QByteArray("hello world");
        QTest::newRow("line breaks and spaces")
            << QByteArray("aGVs\r\nbG8g d29y\nbGQ=") << QByteArray("hello world");
        QTest::newRow("foreign characters")
            << QByteArray("*aGV!sbG8-_gd2\"9yb.GQ=") << QByteArray("hello world");
        QTest::newRow("padding inside is skipped") << QByteArray("aG=VsbG8=") << QByteArray("hello");
        QTest::newRow("nothing but foreign characters") << QByteArray("!?*") << QByteArray();
    }

    void lenientBase64()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, data);
        QCOMPARE(decodePayload(envelopeAround(md5("3") + md5("4"), zlibStream(text))), data);
    }

    // The reference implementation decodes what this one makes.
    void referenceDecodesOurs_data() { dataRows(); }

    void referenceDecodesOurs()
    {
        if (python.isEmpty())
            QSKIP("python3 is not installed");
        QFETCH(QByteArray, data);
        const ReferenceRun run = runReference(python, {QStringLiteral("decode")}, encodePayload(data, "06"));
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.output == data);
    }

    // This implementation decodes what the reference makes, and makes the same bytes
    // from the same draws.
    void oursDecodesReference_data() { dataRows(); }

    void oursDecodesReference()
    {
        if (python.isEmpty())
            QSKIP("python3 is not installed");
        QFETCH(QByteArray, data);
        const int r1 = QRandomGenerator::global()->bounded(32768);
        const int r2 = QRandomGenerator::global()->bounded(32768);
        const QStringList arguments{QStringLiteral("encode"), QStringLiteral("01"), QString::number(r1),
                                    QString::number(r2)};
        const ReferenceRun run = runReference(python, arguments, data);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(decodePayload(run.output) == data);
        QVERIFY(run.output == encodePayloadWithDraws(data, "01", r1, r2));
    }

    // Both implementations refuse the same bodies, and tell a failed check apart the
    // same way.
    void referenceAgreesOnFailures_data() { failures_data(); }

    void referenceAgreesOnFailures()
    {
        if (python.isEmpty())
            QSKIP("python3 is not installed");
        QFETCH(QByteArray, body);
        QFETCH(int, logLines);
        const ReferenceRun run = runReference(python, {QStringLiteral("decode")}, body);
        QCOMPARE(run.exitCode, logLines == 1 ? 1 : 0);
        QCOMPARE(run.output, QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestPayload)
#include "tst_payload.moc"
