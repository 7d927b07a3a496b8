/*
 * Starts the packer executable as a separate process and judges it by its exit code, its error
 * output and the archive it leaves. The successful run is read back twice, through QuaZip for the
 * entry names and through GetZip for the bytes. The refusal rows feed it bad arguments while an
 * older archive sits at the output path. The test functions share one temporary directory, so
 * files from one row are still there for the next and refusals() writes its inputs afresh each
 * time.
 */
#include "updater/GetZip.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip.h>

// pelmora-dat run as a game project's packer runs it, its archive read back the way the
// login window reads it.
class TestPelmoraDat : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    const QString artwork = QStringLiteral(PELMORA_TESTS_SOURCE_DIR "/../tools/sample-game/artwork/");

    struct Run {
        int exitCode;
        QByteArray err;
    };

    // Gives exit code -1 with no error text when the program cannot start or runs past 20 seconds.
    // No test expects -1, so either case fails the exit code comparison.
    static Run run(const QStringList &arguments)
    {
        QProcess process;
        process.start(QStringLiteral(PELMORA_DAT_PATH), arguments);
        if (!process.waitForFinished(20000))
            return {-1, {}};
        return {process.exitCode(), process.readAllStandardError()};
    }

    // A file that cannot be opened gives the same empty array as an empty file.
    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Replaces whatever the file held and returns its full path; the bytes are flushed when the
    // QFile goes out of scope.
    QString write(const QString &name, const QByteArray &bytes)
    {
        QFile file(dir.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return file.fileName();
    }

private slots:
    // A failure here makes Qt Test skip the test functions, which could not write their files
    // without the directory.
    void initTestCase() { QVERIFY(dir.isValid()); }

    void sampleArtworkReadsBackThroughGetZip()
    {
        const QString out = dir.filePath("pelmora.dat");
        const Run packed = run({artwork + "art.png", artwork + "logo.png", out});
        QCOMPARE(packed.exitCode, 0);

        QuaZip zip(out);
        QVERIFY(zip.open(QuaZip::mdUnzip));
        // The list comparison also checks order, and shows that entries carry bare file names
        // although the arguments were full paths.
        QCOMPARE(zip.getFileNameList(), QStringList({"art.png", "logo.png"}));
        zip.close();

        GetZip archive(out);
        const QByteArray art = archive.getFile("art.png");
        QCOMPARE(art, contents(artwork + "art.png"));
        QCOMPARE(archive.getFile("logo.png"), contents(artwork + "logo.png"));
        // The art is made for the window's right part: 250 wide, at most its height.
        const QImage picture = QImage::fromData(art);
        // A null image has width 0, so this also catches art that came back empty.
        QCOMPARE(picture.width(), 250);
        QVERIFY(picture.height() <= 450);
        QVERIFY(picture.hasAlphaChannel());
    }

    // In the arguments, "@logo.png" means the sample artwork's file, while a bare "notes.png"
    // means one in the temporary directory.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("art is text") << QStringList{"notes.png", "@logo.png"} << QByteArray("not a PNG picture") << 1;
        QTest::newRow("logo is a JPEG") << QStringList{"@art.png", "photo.jpg"} << QByteArray("not a PNG picture") << 1;
        QTest::newRow("logo is a cut-off PNG") << QStringList{"@art.png", "cut.png"} << QByteArray("not a readable PNG")
                                               << 1;
        QTest::newRow("art is missing") << QStringList{"missing.png", "@logo.png"} << QByteArray("no such file") << 1;
        // With one argument refusals() appends no output path, so the packer sees an incomplete
        // command line and exits with 2 instead of 1.
        QTest::newRow("no output named") << QStringList{"@art.png"} << QByteArray("usage:") << 2;
    }

    // Nothing is written under the output name, and an archive already there stays as it was.
    void refusals()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        QFETCH(int, exitCode);
        write("notes.png", "just some text\n");
        QImage photo(8, 8, QImage::Format_RGB32);
        photo.fill(Qt::darkCyan);
        QBuffer jpeg;
        jpeg.open(QIODevice::WriteOnly);
        photo.save(&jpeg, "JPG");
        write("photo.jpg", jpeg.data());
        // The first 200 bytes keep the 8-byte PNG signature, so this input gets past a signature
        // check and fails only when decoded.
        write("cut.png", contents(artwork + "logo.png").left(200));
        const QString out = write("pelmora.dat", "an older archive");

        for (QString &argument : arguments)
            argument = argument.startsWith('@') ? artwork + argument.mid(1) : dir.filePath(argument);
        if (arguments.size() == 2)
            arguments << out;
        const Run result = run(arguments);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.err.contains(message), result.err.constData());
        QCOMPARE(contents(out), QByteArray("an older archive"));
        // The wildcard would also match a leftover such as "pelmora.dat.tmp", so a partial file
        // beside the archive fails the row.
        QCOMPARE(QDir(dir.path()).entryList({"pelmora.dat*"}), QStringList{"pelmora.dat"});
    }

    void helpShowsAnExample()
    {
        QProcess process;
        process.start(QStringLiteral(PELMORA_DAT_PATH), {"--help"});
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(process.readAllStandardOutput().contains("pelmora-dat artwork/art.png artwork/logo.png"));
    }
};

QTEST_GUILESS_MAIN(TestPelmoraDat)
#include "tst_pelmoradat.moc"
