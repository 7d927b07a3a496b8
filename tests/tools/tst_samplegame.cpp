/*
 * Starts the real sample game as a child process and judges it from outside: by its exit code, its
 * output, the record file it leaves in its working folder and the pixels on the screen. One
 * QProcess is shared by all tests, so start() prepares each run and cleanup() ends a game that a
 * failed test left behind. The environment given to the game decides whether it gets a window, and
 * waitForWindow() is the gate that the window tests pass before they check anything else. main()
 * has to set up the private X server before the Qt application, since the test process reads that
 * same screen.
 */
#include "support/PrivateXServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

// The sample game is started as the launcher starts it, in a folder of its own, on an
// X server of the test's own: its window is looked at on the screen, as a person would.

namespace {

// The build has to define SAMPLE_GAME_PATH as a string literal.
const QString gamePath = QStringLiteral(SAMPLE_GAME_PATH);
constexpr int waitMs = 20000;

// Blue must be strictly above red, so a plain black screen (0, 0, 0) does not pass for the panel.
bool isPanelColour(QRgb pixel)
{
    // The panel is night blue: dark, with more blue than red.
    return qRed(pixel) < 60 && qGreen(pixel) < 60 && qBlue(pixel) < 80 && qBlue(pixel) > qRed(pixel);
}

} // namespace

class TestSampleGame : public QObject {
    Q_OBJECT

    QString display;
    QString serverError;
    QTemporaryDir dir;
    // Declared after dir and so destroyed before it: a game still running is ended before its
    // working folder is removed.
    QProcess game;

    QString record() const { return dir.filePath("game-started.txt"); }

    void start(const QStringList &arguments, const QProcessEnvironment &environment)
    {
        // A record left by the previous run would otherwise be read as this one's if the game
        // failed to write its own.
        QFile::remove(record());
        // The game writes its record to its working folder, which is where record() looks.
        game.setWorkingDirectory(dir.path());
        game.setProcessEnvironment(environment);
        game.start(gamePath, arguments);
    }

    QProcessEnvironment onDisplay() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", display);
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.remove("WAYLAND_DISPLAY");
        // A value set in the tester's own shell would close windows that are expected to stay;
        // tests that want one insert it afterwards.
        environment.remove("PELMORA_SAMPLE_GAME_CLOSE_AFTER");
        return environment;
    }

    // The arguments in the game's record, one line per start.
    QStringList recordedArguments() const
    {
        QFile file(record());
        // Failures come back as a marker in place of arguments, so the caller's QCOMPARE fails and
        // prints the reason.
        if (!file.open(QIODevice::ReadOnly))
            return {"<no record>"};
        const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
        if (lines.size() != 1)
            return {"<not one line>"};
        // Drops the first word of the line; the rest is the arguments joined by "|". "X /a=1|/b=2"
        // gives "/a=1" and "/b=2".
        const QString arguments = QString::fromUtf8(lines.first()).section(' ', 1);
        // Splitting an empty text would give one empty argument, which does not equal the empty
        // list of a start without arguments.
        return arguments.isEmpty() ? QStringList() : arguments.split('|');
    }

    static QRgb screenCentre()
    {
        // Window 0 is the whole screen, so this sees what is really displayed. The tests rely on
        // the game's panel covering the centre.
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return shot.pixel(shot.rect().center());
    }

    // The game's window, found by its title; empty when there is none.
    static QString windowByTitle()
    {
        QProcess search;
        // The title is a regular expression; the anchors keep out windows whose longer title
        // merely contains these words.
        search.start("xdotool", {"search", "--name", "^Sample game$"});
        if (!search.waitForFinished(10000))
            return QString();
        return QString::fromLatin1(search.readAllStandardOutput()).trimmed();
    }

    bool waitForWindow()
    {
        QDeadlineTimer deadline(waitMs);
        while (!deadline.hasExpired()) {
            // Both are needed: a window can have its title before it has painted anything.
            if (!windowByTitle().isEmpty() && isPanelColour(screenCentre()))
                return true;
            // A game that has already ended will show no window, so the test fails at once instead
            // of after 20 s.
            if (game.state() == QProcess::NotRunning)
                return false;
            // qWait() runs the event loop, through which QProcess learns that the game has ended;
            // a plain sleep would leave state() outdated.
            QTest::qWait(100);
        }
        return false;
    }

    void saveScreenshot(const QString &name)
    {
        const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(name);
        // A picture that cannot be saved is passed over, as it is an extra and no part of the
        // check.
        if (QGuiApplication::primaryScreen()->grabWindow(0).save(path))
            qInfo("Screenshot: %s", qPrintable(path));
    }

public:
    TestSampleGame(const QString &display, const QString &serverError)
        : display(display), serverError(serverError)
    {}

private slots:
    void initTestCase()
    {
        // When this function fails, QtTest runs none of the tests, so a missing tool or server is
        // reported once and not by each of them.
        QVERIFY2(!display.isEmpty(), qPrintable("the test needs Xvfb: " + serverError));
        QVERIFY2(QFileInfo(gamePath).isExecutable(), qPrintable(gamePath));
        QVERIFY2(!QStandardPaths::findExecutable("xdotool").isEmpty(), "xdotool (Debian package xdotool) is needed");
    }

    void cleanup()
    {
        // QProcess refuses to start while its previous process runs, so a game left over from a
        // failed test would spoil the next one too.
        if (game.state() != QProcess::NotRunning) {
            game.kill();
            game.waitForFinished(waitMs);
        }
    }

    // Without a display the game says in one line how it was started and ends at once.
    void withoutADisplayOneLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("setting"); // "no display" or "offscreen"
        QTest::addColumn<QString>("line");
        // Of a nine-digit session the last two digits are shown: seven dots, then 45. The rows
        // below fix the other lengths: 15 digits show four, and five or fewer show none.
        QTest::newRow("no display") << QStringList{"/vorlix_sid=918273645", "/pid=12"} << "no display"
                                    << "Sample game started: session •••••••45, project 12";
        QTest::newRow("offscreen platform") << QStringList{"/vorlix_sid=918273645", "/pid=12"} << "offscreen"
                                            << "Sample game started: session •••••••45, project 12";
        QTest::newRow("long session shows its last four")
            << QStringList{"/pid=7", "/vorlix_sid=123456789012345"} << "no display"
            << "Sample game started: session •••••••••••2345, project 7";
        QTest::newRow("short session shows nothing of it")
            << QStringList{"/vorlix_sid=12345", "/pid=12"} << "no display"
            << "Sample game started: session •••••, project 12";
        QTest::newRow("no arguments") << QStringList{} << "no display"
                                      << "Sample game started without a game session, project none";
        // The escape character turns into "?", and the text is cut at 40 characters before the
        // "…": 1 for "?", 3 for "[2J" and 36 of the 50 nines.
        QTest::newRow("control characters and length are tamed")
            << QStringList{"/vorlix_sid=1", "/pid=\x1b[2J" + QString(50, '9')} << "offscreen"
            << "Sample game started: session •, project ?[2J" + QString(36, '9') + "…";
    }

    void withoutADisplayOneLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, setting);
        QFETCH(QString, line);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("WAYLAND_DISPLAY");
        if (setting == "no display") {
            environment.remove("DISPLAY");
            environment.remove("QT_QPA_PLATFORM");
        } else {
            environment.insert("DISPLAY", display);
            // There is a display here, but the offscreen platform draws nothing on it, so the game
            // must behave as it does without one.
            environment.insert("QT_QPA_PLATFORM", "offscreen");
        }
        start(arguments, environment);
        QVERIFY(game.waitForFinished(waitMs));
        QCOMPARE(game.exitStatus(), QProcess::NormalExit);
        QCOMPARE(game.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(game.readAllStandardOutput()), line + "\n");
        // The record holds the arguments unmasked and uncut, unlike the printed line.
        QCOMPARE(recordedArguments(), arguments);
    }

    // With a display: the record first, then the window, which closes by itself when told to.
    void windowClosesByItselfWhenTold_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("environmentValue");
        QTest::newRow("option") << QStringList{"/vorlix_sid=918273645", "/pid=12", "--close-after", "2"} << "";
        QTest::newRow("environment") << QStringList{"/vorlix_sid=918273645", "/pid=12"} << "2";
        // If the environment's 600 s won, the game would outlast the 20 s wait and the test would
        // fail.
        QTest::newRow("option wins") << QStringList{"/vorlix_sid=918273645", "/pid=12", "--close-after=2"} << "600";
    }

    void windowClosesByItselfWhenTold()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, environmentValue);
        QProcessEnvironment environment = onDisplay();
        if (!environmentValue.isEmpty())
            environment.insert("PELMORA_SAMPLE_GAME_CLOSE_AFTER", environmentValue);
        // The centre must not have the panel's colour beforehand, or finding it later would prove
        // nothing.
        QVERIFY(!isPanelColour(screenCentre()));
        QElapsedTimer shown;
        start(arguments, environment);

        QVERIFY2(waitForWindow(), qPrintable(game.readAllStandardError()));
        // Counted from when the window is seen, so a slow start does not use up the 10 s allowed
        // for a 2 s stay.
        shown.start();
        QCOMPARE(recordedArguments(), arguments);
        QVERIFY(game.state() == QProcess::Running);
        if (QString(QTest::currentDataTag()) == "option")
            saveScreenshot("sample-game.png");

        QVERIFY(game.waitForFinished(waitMs));
        QVERIFY2(shown.elapsed() < 10000, "it stayed far longer than the 2 s it was given");
        QCOMPARE(game.exitStatus(), QProcess::NormalExit);
        QCOMPARE(game.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(game.readAllStandardOutput()),
                 QStringLiteral("Sample game started: session •••••••45, project 12\n"));
        // The X server may drop the window a moment after the process ends, so the search is
        // repeated for a while before it counts as a failure.
        QTRY_VERIFY(windowByTitle().isEmpty());
        QVERIFY(!isPanelColour(screenCentre()));
    }

    // Left alone it stays; its Close button (the default button, so Return) ends it.
    void windowStaysUntilClosed()
    {
        start({"/vorlix_sid=918273645", "/pid=12"}, onDisplay());
        QVERIFY2(waitForWindow(), qPrintable(game.readAllStandardError()));
        // False means that the 3 s passed with the game still running, which is what is wanted
        // here.
        QVERIFY(!game.waitForFinished(3000));

        const QString window = windowByTitle();
        QProcess key;
        // --sync waits until the window has the focus, so that Return is not sent before it can
        // receive it; --clearmodifiers keeps a held Shift or Ctrl out of the key press.
        key.start("xdotool", {"windowfocus", "--sync", window, "key", "--clearmodifiers", "Return"});
        QVERIFY(key.waitForFinished(10000));
        QVERIFY(game.waitForFinished(waitMs));
        QCOMPARE(game.exitStatus(), QProcess::NormalExit);
        QCOMPARE(game.exitCode(), 0);
        QTRY_VERIFY(windowByTitle().isEmpty());
    }

    void senselessCloseAfterIsReportedAndIgnored_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("environmentValue");
        QTest::addColumn<QString>("source");
        // The rows lie just outside the range on both sides, 0 and 86401 (a day has 86400
        // seconds), and the last one is no number at all.
        QTest::newRow("zero") << QStringList{"--close-after", "0"} << "" << "--close-after";
        QTest::newRow("beyond a day") << QStringList{"--close-after=86401"} << "" << "--close-after";
        QTest::newRow("not a number") << QStringList{} << "soon" << "PELMORA_SAMPLE_GAME_CLOSE_AFTER";
    }

    void senselessCloseAfterIsReportedAndIgnored()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, environmentValue);
        QFETCH(QString, source);
        QProcessEnvironment environment = onDisplay();
        if (!environmentValue.isEmpty())
            environment.insert("PELMORA_SAMPLE_GAME_CLOSE_AFTER", environmentValue);
        start(arguments, environment);
        QVERIFY(waitForWindow());
        QVERIFY(!game.waitForFinished(2500)); // it stays
        // The message has to name where the bad value came from, the option or the environment
        // variable.
        QVERIFY(QString::fromUtf8(game.readAllStandardError())
                    .contains(source + " takes a whole number of seconds from 1 to 86400; staying open"));
    }
};

int main(int argc, char *argv[])
{
    // Started before any Qt object, so the application connects to it.
    PrivateXServer server;
    // Has to come before the QGuiApplication, which picks its display when it is constructed. As
    // the first local object the server is also destroyed last, after the application has
    // disconnected.
    server.makeDefault();
    QGuiApplication app(argc, argv);
    TestSampleGame test(server.display(), server.error());
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_samplegame.moc"
