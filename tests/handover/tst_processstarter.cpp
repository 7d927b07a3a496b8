#include "handover/ProcessStarter.h"
#include "support/LogFile.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

// Programs are really started: the stand-in game records its arguments and working
// directory in "game-started.txt" there.
class TestProcessStarter : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    QString installGame()
    {
        QDir().mkpath(dir.filePath("game folder"));
        const QString target = dir.filePath("game folder/game.exe");
        QFile::remove(target);
        QFile::copy(PELMORA_TOOLS_DIR "/game.exe", target);
        QFile::remove(dir.filePath("game folder/game-started.txt"));
        return target;
    }

    // The arguments the game saw, once it has written them.
    QStringList startedWith()
    {
        // The game creates the file before it writes its line: wait for the whole line.
        const QString path = dir.filePath("game folder/game-started.txt");
        QByteArray content;
        QDeadlineTimer deadline(10000);
        while (!content.endsWith('\n') && !deadline.hasExpired()) {
            QTest::qWait(20);
            QFile record(path);
            content = record.open(QIODevice::ReadOnly) ? record.readAll() : QByteArray();
        }
        if (!content.endsWith('\n'))
            return {"<not started>"};
        const QString line = QString::fromUtf8(content).trimmed();
        const QString arguments = line.section(' ', 1);
        return arguments.isEmpty() ? QStringList() : arguments.split('|');
    }

private slots:
    // With a display the game shows a window; it inherits this and closes it by itself.
    void initTestCase() { qputenv("PELMORA_SAMPLE_GAME_CLOSE_AFTER", "1"); }

    void argumentsArriveSplitAtSpaces_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("received");
        QTest::newRow("none") << QStringList{} << QStringList{};
        QTest::newRow("game session")
            << QStringList{"/vorlix_sid=abc", "/pid=12"} << QStringList{"/vorlix_sid=abc", "/pid=12"};
        QTest::newRow("a space splits an argument")
            << QStringList{"two words", "-restart"} << QStringList{"two", "words", "-restart"};
        QTest::newRow("nothing runs a command")
            << QStringList{"$(touch pwned)", ";touch", "pwned2", "`id`"}
            << QStringList{"$(touch", "pwned)", ";touch", "pwned2", "`id`"};
    }

    void argumentsArriveSplitAtSpaces()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, received);
        const QString game = installGame();
        QCOMPARE(startProcess(game, arguments), ProcessStarted);
        QCOMPARE(startedWith(), received);
        // It ran in its own folder (the record is there) and no shell ran anything.
        QVERIFY(!QFile::exists(dir.filePath("game folder/pwned")));
        QVERIFY(!QFile::exists(QDir::current().filePath("pwned2")));
    }

    void failuresGiveTheShellsNumberAndOneLogLine_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("expected");
        QTest::newRow("missing file") << "game folder/missing.exe" << 2;
        QTest::newRow("missing folder") << "no folder/game.exe" << 3;
        QTest::newRow("not a program") << "game folder/readme.txt" << 5;
        QTest::newRow("a folder") << "game folder" << 5;
        // Placeholders in a path are text, not places for the error number.
        QTest::newRow("percent signs in the path") << "100%1dir/x%2.exe" << 3;
    }

    void failuresGiveTheShellsNumberAndOneLogLine()
    {
        QFETCH(QString, path);
        QFETCH(int, expected);
        installGame();
        QFile text(dir.filePath("game folder/readme.txt"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.close();
        const QString given = dir.path() + "/" + path;
        const QString line =
            QString("Не удалось запустить приложение %1. Ошибка %2").arg(given, QString::number(expected));
        const int before = LogFile::count(line);
        QCOMPARE(startProcess(given, {"/pid=12"}), expected);
        QCOMPARE(LogFile::count(line), before + 1);
    }
};

QTEST_GUILESS_MAIN(TestProcessStarter)
#include "tst_processstarter.moc"
