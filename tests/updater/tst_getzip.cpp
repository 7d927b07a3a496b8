/*
 * Builds one ZIP archive at the start and checks what GetZip::getFile returns for names in it,
 * then tries archives that are missing, not ZIP at all, or damaged. The shared archive and the
 * picture bytes are set in initTestCase, which Qt Test runs before the data functions that use
 * them. Failures are expected as an empty array, so these tests cannot tell a missing entry from
 * an empty one.
 */
#include "updater/GetZip.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

// Archives are written here with QuaZip's writer and read back through GetZip.
class TestGetZip : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString archive;
    QByteArray picture;

    // A fixed pattern, so the bytes read back can be compared exactly. The shift changes it every
    // 128 bytes: byte 0 is 0x00 and byte 128 is 0x81, so a block lost or moved by that distance
    // shows up.
    static QByteArray pictureBytes()
    {
        QByteArray bytes;
        for (int i = 0; i < 70000; ++i)
            bytes.append(static_cast<char>((i * 31) ^ (i >> 7)));
        return bytes;
    }

    static bool addEntry(QuaZip &zip, const QString &name, const QByteArray &content)
    {
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, QuaZipNewInfo(name)))
            return false;
        // A short write counts as failure too. The error is read after close(), because closing
        // finishes the entry and can itself fail.
        const bool written = entry.write(content) == content.size();
        entry.close();
        return written && entry.getZipError() == ZIP_OK;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        archive = dir.filePath("artwork.zip");
        picture = pictureBytes();
        QuaZip zip(archive);
        QVERIFY(zip.open(QuaZip::mdCreate));
        QVERIFY(addEntry(zip, "Images/Background.PNG", picture));
        QVERIFY(addEntry(zip, "text.txt", "a small text entry"));
        QVERIFY(addEntry(zip, "empty.bin", QByteArray()));
        // Inflates far beyond any picture from a few kilobytes.
        QVERIFY(addEntry(zip, "at-the-bound.bin", QByteArray(int(GetZip::maxEntrySize), 'z')));
        // Together with the entry before it, this pins the limit as inclusive: maxEntrySize bytes
        // come back whole, one more gives nothing rather than a cut-off entry.
        QVERIFY(addEntry(zip, "beyond.bin", QByteArray(int(GetZip::maxEntrySize) + 1, 'z')));
        // Closing writes the central directory, without which the entries cannot be found, so its
        // result is checked as well.
        zip.close();
        QCOMPARE(zip.getZipError(), ZIP_OK);
    }

    void entries_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("exact name") << "Images/Background.PNG" << picture;
        QTest::newRow("name in other case") << "images/BACKGROUND.png" << picture;
        QTest::newRow("small entry") << "TEXT.TXT" << QByteArray("a small text entry");
        QTest::newRow("empty entry") << "empty.bin" << QByteArray();
        QTest::newRow("missing entry") << "Images/Logo.png" << QByteArray();
        // A name has to match the entry's full path, not just its beginning.
        QTest::newRow("folder part only") << "Images" << QByteArray();
        QTest::newRow("at the size bound") << "at-the-bound.bin" << QByteArray(int(GetZip::maxEntrySize), 'z');
        QTest::newRow("beyond the size bound") << "beyond.bin" << QByteArray();
    }

    void entries()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, expected);
        GetZip zip(archive);
        QCOMPARE(zip.getFile(name), expected);
    }

    // One reader serves several entries, in any order, and the same one twice.
    void oneReaderManyEntries()
    {
        GetZip zip(archive);
        QCOMPARE(zip.getFile("text.txt"), QByteArray("a small text entry"));
        QCOMPARE(zip.getFile("images/background.png"), picture);
        // The miss sits between two hits to show that a failed lookup leaves the reader usable.
        QCOMPARE(zip.getFile("nothing"), QByteArray());
        QCOMPARE(zip.getFile("text.txt"), QByteArray("a small text entry"));
    }

    void missingArchive()
    {
        GetZip zip(dir.filePath("no-such-archive.zip"));
        QCOMPARE(zip.getFile("text.txt"), QByteArray());
    }

    void fileThatIsNoArchive()
    {
        const QString path = dir.filePath("not-a-zip.zip");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("this is plain text, not a ZIP archive");
        // Closing flushes the text to disk before GetZip opens the path.
        file.close();
        GetZip zip(path);
        QCOMPARE(zip.getFile("text.txt"), QByteArray());
    }

    // An entry whose stored bytes were damaged fails its check and reads as missing.
    void damagedEntry()
    {
        const QString path = dir.filePath("damaged.zip");
        {
            QuaZip zip(path);
            QVERIFY(zip.open(QuaZip::mdCreate));
            QuaZipFile entry(&zip);
            // Stored, not deflated, so that the damage lands in the content itself.
            QVERIFY(entry.open(QIODevice::WriteOnly, QuaZipNewInfo("stored.bin"), nullptr, 0, 0, 0));
            entry.write(QByteArray(4096, 'x'));
            entry.close();
            zip.close();
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        // The entry's name and headers hold no run of 64 'x', so the first match is the start of
        // the content. A result of -1 fails the next check.
        const int content = bytes.indexOf(QByteArray(64, 'x'));
        QVERIFY(content > 0);
        // Position 100 lies well inside the 4096 stored bytes. Changing a byte in place keeps all
        // sizes and offsets valid, so only the checksum disagrees.
        bytes[content + 100] = 'y';
        // readAll() left the position at the end; without the seek the changed bytes would be
        // appended after the intact archive.
        file.seek(0);
        file.write(bytes);
        file.close();

        GetZip zip(path);
        QCOMPARE(zip.getFile("stored.bin"), QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestGetZip)
#include "tst_getzip.moc"
