/*
 * Runs pelmora-cfg as a child process on files in a temporary folder and checks exit code, output
 * and error text. One case packs an INI text, unpacks it with qUncompress and shows it again; a
 * table covers the failures. The folder belongs to the test object, so its files stay from row to
 * row, and write() replaces those it writes again.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The operator's tool, run as operators run it.
class TestPelmoraCfg : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    // An exit code of -1 means that the tool did not start or did not end in time; it matches no
    // expected code.
    struct Run {
        int exitCode;
        QByteArray out;
        QByteArray err;
    };

    Run run(const QStringList &arguments)
    {
        QProcess process;
        process.start(QStringLiteral(PELMORA_TOOLS_DIR "/pelmora-cfg"), arguments);
        if (!process.waitForFinished(20000))
            return {-1, {}, {}};
        return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    }

    // Opening with WriteOnly empties an existing file first, so a repeated call replaces the
    // content.
    QString write(const QString &name, const QByteArray &bytes)
    {
        QFile file(dir.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return file.fileName();
    }

private slots:
    void packThenShowGivesTheTextBack()
    {
        const QByteArray ini = "[game]\nprojectId=12\nlauncher=game.exe\nlink_register=https://r/?a=1\n"
                               "file_list=game.exe, Данные.pak\n";
        const QString cfg = dir.filePath("pelmora.cfg");
        const Run pack = run({"pack", write("game.ini", ini), cfg});
        QCOMPARE(pack.exitCode, 0);
        QFile packed(cfg);
        QVERIFY(packed.open(QIODevice::ReadOnly));
        // Checks the packed format apart from the tool's own show command: a mistake made alike in
        // pack and show would cancel out.
        QCOMPARE(qUncompress(packed.readAll()), ini); // what the launcher reads
        const Run show = run({"show", cfg});
        QCOMPARE(show.exitCode, 0);
        QCOMPARE(show.out, ini);
    }

    void clearErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("show a missing file") << QStringList{"show", "missing.cfg"} << QByteArray("no such file") << 1;
        QTest::newRow("show a plain INI") << QStringList{"show", "plain.ini"} << QByteArray("not a packed configuration") << 1;
        QTest::newRow("show a corrupt file") << QStringList{"show", "corrupt.cfg"} << QByteArray("not a packed configuration") << 1;
        QTest::newRow("pack a missing file") << QStringList{"pack", "missing.ini", "out.cfg"} << QByteArray("no such file") << 1;
        QTest::newRow("pack an empty file") << QStringList{"pack", "empty.ini", "out.cfg"} << QByteArray("empty INI text") << 1;
        QTest::newRow("unknown command") << QStringList{"unpack", "x"} << QByteArray("usage:") << 2;
    }

    void clearErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, message);
        QFETCH(int, exitCode);
        write("plain.ini", "[game]\nprojectId=12\n");
        // Keeps the four-byte length that qCompress puts first and the start of the zlib data,
        // then breaks the stream, so the damage lies beyond the header.
        write("corrupt.cfg", qCompress("[game]\nprojectId=12\n").left(12) + "garbage");
        write("empty.ini", "\n");
        // Arguments with a dot are file names and are placed in the temporary folder. Commands and
        // "x" stay as they are.
        for (QString &argument : arguments)
            if (argument.contains('.'))
                argument = dir.filePath(argument);
        const Run result = run(arguments);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.err.contains(message), result.err.constData());
        // A pack that fails must not leave an output file behind.
        QVERIFY(!QFile::exists(dir.filePath("out.cfg")));
    }
};

QTEST_GUILESS_MAIN(TestPelmoraCfg)
#include "tst_pelmoracfg.moc"
