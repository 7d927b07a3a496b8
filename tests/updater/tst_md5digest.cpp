/*
 * Checks Md5Digest against fixed inputs with known digests, against Qt's own MD5 on a few
 * megabytes fed in pieces, and after reset() on an object already in use. Each digest comes from
 * one or more addData() calls followed by result(), and reset() must come before the same object
 * takes a new input.
 */
#include "updater/Md5Digest.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtTest>

// The digest decides whether a downloaded file is installed, so it must agree with the
// published MD5s byte for byte, however its input is cut into pieces.
class TestMd5Digest : public QObject {
    Q_OBJECT
private slots:
    void knownDigests_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("hex");
        // RFC 1321's test suite.
        QTest::newRow("empty") << QByteArray() << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
        QTest::newRow("a") << QByteArray("a") << QByteArray("0cc175b9c0f1b6a831c399e269772661");
        QTest::newRow("abc") << QByteArray("abc") << QByteArray("900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("80 digits")
            << QByteArray("12345678901234567890123456789012345678901234567890123456789012345678901234567890")
            << QByteArray("57edf4a22be3c955ac49da2e2107b67a");
    }
    void knownDigests()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, hex);
        Md5Digest digest;
        digest.addData(input);
        QCOMPARE(digest.result().toHex(), hex);
    }

    void piecesOfAnySizeGiveTheWholeDigest()
    {
        // The length is 3145745 bytes, 17 past a multiple of 64, so the data ends inside an MD5
        // block. Pieces of 1048577 bytes leave 14 for the last call.
        QByteArray data(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        // The fixed seed gives the same bytes on each run, so a failure can be repeated.
        QRandomGenerator generator(11);
        for (char &byte : data)
            byte = static_cast<char>(generator.bounded(256));
        const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Md5);

        // 63, 64 and 65 fall just short of, on and just past MD5's 64-byte block, so partial
        // blocks must carry over between calls.
        for (const int piece : {1, 63, 64, 65, 4096, 1024 * 1024 + 1}) {
            Md5Digest digest;
            for (int offset = 0; offset < data.size(); offset += piece)
                digest.addData(data.constData() + offset, std::min(piece, data.size() - offset));
            QCOMPARE(digest.result(), expected);
        }
    }

    void resetStartsOverEvenAfterAResult()
    {
        Md5Digest digest;
        digest.addData(QByteArray("left over"));
        digest.reset();
        digest.addData(QByteArray("abc"));
        QCOMPARE(digest.result().toHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
        // This reset() follows a result(), and a null pointer with length 0 has to count as empty
        // input.
        digest.reset();
        digest.addData(nullptr, 0);
        QCOMPARE(digest.result().toHex(), QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
    }
};

QTEST_GUILESS_MAIN(TestMd5Digest)
#include "tst_md5digest.moc"
