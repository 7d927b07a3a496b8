#include "core/Log.h"
#include "support/SharedAppend.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

// The log is checked as another program would see it: through a process that logs,
// its standard error and the bytes of the file beside its executable.
class TestLog : public QObject {
    Q_OBJECT

    QString writer = QCoreApplication::applicationDirPath() + QStringLiteral("/log_writer");
    QString logPath = QCoreApplication::applicationDirPath() + QStringLiteral("/pelmora.log");
    QString olderPath = QCoreApplication::applicationDirPath() + QStringLiteral("/pelmora.old.log");

    QByteArray run(const QStringList &arguments, const QString &workingDir = QDir::tempPath())
    {
        QProcess process;
        process.setWorkingDirectory(workingDir);
        process.start(writer, arguments);
        [&] { QVERIFY(process.waitForFinished(20000)); }();
        return process.readAllStandardError();
    }

    QByteArray logBytes() { return bytesOf(logPath); }

    static QByteArray bytesOf(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }

    // A log of `size` bytes of whole lines, each one different.
    static QByteArray earlierLines(qint64 size)
    {
        QByteArray bytes;
        bytes.reserve(int(size));
        for (int i = 0; bytes.size() < size; ++i)
            bytes += "24.03.05 14:07:09.123 - earlier line " + QByteArray::number(i) + "\r\n";
        bytes.truncate(int(size));
        return bytes;
    }

    void removeOlder()
    {
        QFile::remove(olderPath);
        QDir(olderPath).removeRecursively();
    }

private slots:
    void init()
    {
        QFile::remove(logPath);
        removeOlder();
    }

    void cleanup() { removeOlder(); }

    void lineText_data()
    {
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QString>("text");
        QTest::newRow("pieces joined by spaces") << QStringList{"Exception", "i:5", "сообщение"} << "Exception 5 сообщение";
        QTest::newRow("empty piece after text keeps its space") << QStringList{"Exception", ""} << "Exception ";
        QTest::newRow("only an empty piece") << QStringList{""} << "";
        QTest::newRow("no piece at all") << QStringList{} << "";
        QTest::newRow("empty first piece adds no space") << QStringList{"", "a"} << "a";
        QTest::newRow("numbers") << QStringList{"i:-12", "u:4294967295"} << "-12 4294967295";
    }

    void lineText()
    {
        QFETCH(QStringList, pieces);
        QFETCH(QString, text);
        run(QStringList{"pieces"} + pieces);
        const QByteArray bytes = logBytes();
        QVERIFY2(bytes.endsWith("\r\n"), bytes.constData());
        QCOMPARE(bytes.count("\r\n"), 1);
        const QString line = QString::fromUtf8(bytes.chopped(2));
        static const QRegularExpression stamp(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} - "));
        const QRegularExpressionMatch match = stamp.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        QCOMPARE(line.mid(match.capturedLength()), text);
    }

    void timeStampIsLocalTimeNow()
    {
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        run({"pieces", "x"});
        const QDateTime after = QDateTime::currentDateTime().addSecs(1);
        const QString line = QString::fromUtf8(logBytes());
        QDateTime stamped = QDateTime::fromString(line.left(21), QStringLiteral("yy.MM.dd hh:mm:ss.zzz"));
        stamped = stamped.addYears(100); // two-digit years read as 19xx
        QVERIFY2(stamped >= before && stamped <= after, qPrintable(line));
    }

    void utf8InFileWindows1251OnStderr()
    {
        const QString text = QStringLiteral("Пелмора запущена");
        const QByteArray err = run({"pieces", text});
        QVERIFY(logBytes().contains(text.toUtf8()));
        QVERIFY(!logBytes().startsWith("\xEF\xBB\xBF"));
        QTextCodec *cp1251 = QTextCodec::codecForName("Windows-1251");
        QVERIFY(cp1251);
        QVERIFY2(err.endsWith(cp1251->fromUnicode(text) + '\n'), err.toHex().constData());
        QVERIFY(!err.endsWith("\r\n"));
        // Characters the code page lacks are replaced, not dropped with the rest of the line.
        const QByteArray mixed = run({"pieces", QStringLiteral("日本 ok")});
        QVERIFY2(mixed.endsWith("?? ok\n"), mixed.constData());
    }

    void fileIsBesideTheExecutableWhateverTheWorkingDirectory()
    {
        QTemporaryDir elsewhere;
        run({"pieces", "where"}, elsewhere.path());
        QVERIFY(logBytes().contains("where"));
        QVERIFY(!QFile::exists(elsewhere.filePath("pelmora.log")));
    }

    void unwritableLogLosesOnlyTheLine()
    {
        // A folder where the file should be cannot be opened for appending, even by root.
        QVERIFY(QDir().mkdir(logPath));
        QProcess process;
        process.start(writer, {"pieces", "still echoed"});
        QVERIFY(process.waitForFinished(20000));
        QDir().rmdir(logPath);
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(process.readAllStandardError().endsWith("still echoed\n"));
    }

    // The file is bounded: at the bound, a line moves it to the one older file kept and
    // starts a new one; below it, lines are appended as ever.
    void fileIsRotatedAtItsBound_data()
    {
        QTest::addColumn<qint64>("size");      // of the log before the line; -1: none
        QTest::addColumn<QString>("older");    // what is in the older file's place
        QTest::addColumn<bool>("rotated");

        const qint64 bound = Log::rotateBytes;
        QTest::newRow("no log yet") << qint64(-1) << "" << false;
        QTest::newRow("one byte below the bound") << bound - 1 << "" << false;
        QTest::newRow("at the bound") << bound << "" << true;
        QTest::newRow("beyond it, an older file replaced") << bound + 4000 << "file" << true;
        // The older one cannot be replaced: the line goes to the full file, not nowhere.
        QTest::newRow("older name taken by a folder") << bound << "folder" << false;
    }

    void fileIsRotatedAtItsBound()
    {
        QFETCH(qint64, size);
        QFETCH(QString, older);
        QFETCH(bool, rotated);

        const QByteArray before = size < 0 ? QByteArray() : earlierLines(size);
        if (size >= 0)
            writeFile(logPath, before);
        const QByteArray olderBefore = "an older log\r\n";
        if (older == "file")
            writeFile(olderPath, olderBefore);
        if (older == "folder")
            QVERIFY(QDir().mkpath(olderPath + "/inside"));

        run({"pieces", "newest line"});
        const QByteArray after = logBytes();
        QVERIFY2(after.endsWith(" - newest line\r\n"), after.right(200).constData());
        if (rotated) {
            QCOMPARE(after.count("\r\n"), 1);
            QVERIFY(bytesOf(olderPath) == before);
        } else {
            QVERIFY(after.startsWith(before));
            QCOMPARE(after.mid(before.size()).count("\r\n"), 1);
            if (older.isEmpty())
                QVERIFY(!QFile::exists(olderPath));
            else
                QVERIFY(QFileInfo(olderPath).isDir());
        }
    }

    // Two launchers find the file full at once (the second one that activates the first
    // logs too): it is moved once, and not a line of theirs or of before is lost.
    void twoProcessesRotateOnce()
    {
        if (!SharedAppend::isAtomic())
            QSKIP("this system loses lines that two processes append to one file at once");
        const QByteArray before = earlierLines(Log::rotateBytes);
        writeFile(logPath, before);
        QProcess a, b;
        for (QProcess *p : {&a, &b})
            p->start(writer, {"repeat", "300", p == &a ? "writer-a" : "writer-b"});
        QVERIFY(a.waitForFinished(30000) && b.waitForFinished(30000));
        QVERIFY(bytesOf(olderPath) == before);
        const QList<QByteArray> lines = logBytes().split('\n');
        QCOMPARE(lines.size(), 600 + 1); // the last split is the empty tail
        QSet<QByteArray> texts;
        for (const QByteArray &line : lines.mid(0, 600))
            texts.insert(line.mid(line.indexOf(" - ") + 3));
        for (const char *writer : {"writer-a", "writer-b"})
            for (int i = 0; i < 300; ++i)
                QVERIFY2(texts.contains(QByteArray(writer) + ' ' + QByteArray::number(i) + '\r'), writer);
    }

    void linesAreAppendedAcrossRunsAndProcesses()
    {
        if (!SharedAppend::isAtomic())
            QSKIP("this system loses lines that two processes append to one file at once");
        run({"pieces", "first run"});
        QProcess a, b;
        for (QProcess *p : {&a, &b})
            p->start(writer, {"repeat", "300", p == &a ? "writer-a" : "writer-b"});
        QVERIFY(a.waitForFinished(30000) && b.waitForFinished(30000));
        const QList<QByteArray> lines = logBytes().split('\n');
        QCOMPARE(lines.size(), 1 + 600 + 1); // the last split is the empty tail
        QVERIFY(lines.first().contains("first run"));
        static const QRegularExpression whole(
            QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} - writer-[ab] \\d+\\r$"));
        for (const QByteArray &line : lines.mid(1, 600))
            QVERIFY2(whole.match(QString::fromUtf8(line)).hasMatch(), line.constData());
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
