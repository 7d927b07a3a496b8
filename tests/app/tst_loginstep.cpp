/*
 * Drives the launcher from outside through xdotool, screen pixels, exit codes and log lines, and
 * calls nothing inside it. main starts the X server and sets the environment, then hands the
 * display name and the error text to the test object, where a non-empty error becomes a skip. The
 * one test method is a single chain of publishing, serving, installing, starting, covering,
 * starting again and closing. Each step builds on the state left by the one before, so the order
 * can't change.
 */
#include "support/LauncherInstall.h"
#include "support/PrivateXServer.h"
#include "support/StaticWebServer.h"
#include "support/TestEnvironment.h"
#include "support/XDoTool.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The launcher as a real process on an X server: after a real update from a web
// server on 127.0.0.1 its run ends in the login window; a second launcher of the
// project brings that window to the front instead of starting; the window's close
// button ends the run.
class TestLoginStep : public QObject {
    Q_OBJECT

public:
    explicit TestLoginStep(QString display, QString displayError)
        : display(std::move(display)), displayError(std::move(displayError))
    {
    }

private:
    // The alpha byte is zero because screenPixel masks it off, so the two values compare directly.
    static constexpr QRgb coverColour = 0x7a2e5c; // appears nowhere in the artwork

    const QString display;
    const QString displayError;

    // The bytes are flushed when `file` is destroyed on return, so the publisher started later
    // reads whole files.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Window id 0 means the whole screen, so this reads whatever is on top at that point,
    // whichever process drew it.
    static QRgb screenPixel(QPoint at)
    {
        return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixel(0, 0) &
               0xffffff;
    }

private slots:
    void initTestCase()
    {
        // Asked before xdotool: a machine without an X server skips the test, while one that has
        // the server but no xdotool fails it.
        if (!displayError.isEmpty())
            QSKIP(qPrintable("no X server of the test's own: " + displayError));
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(),
                 "xdotool (Debian package xdotool) finds and clicks the launcher's windows");
    }

    void updateEndsInTheLoginWindow()
    {
        TestEnvironment environment;
        QTemporaryDir work;
        const QString client = work.filePath("client");
        const QString web = work.filePath("web");
        writeFile(client + "/game.exe", "MZ game launcher");
        // The size is compared again after the update, so the two numbers must change together.
        writeFile(client + "/data/level1.pak", QByteArray(100000, 'l'));
        QProcess publisher;
        publisher.start(PELMORA_TOOLS_DIR "/pelmora-publish", {client, web, "12"});
        QVERIFY(publisher.waitForFinished(60000));
        QVERIFY2(publisher.exitCode() == 0, publisher.readAllStandardError().constData());
        StaticWebServer server(web);
        QVERIFY(server.isRunning());
        qputenv("PELMORA_UPDATE_SERVER_URL", server.url().toString().toUtf8());
        // The test starts nothing at this address; the run only has to reach the login window, not
        // sign in.
        qputenv("PELMORA_API_ENDPOINT_URL", "http://127.0.0.1:9/api.php");

        LauncherInstall install;
        install.setDisplay(display);
        install.addExecutable();
        install.writeConfig(LauncherInstall::configText("12"));
        QProcess *first = install.start();
        QVERIFY2(install.waitForLog(QStringLiteral("Пелмора запущена"), 1, 60000), qPrintable(install.log()));
        // Checked without waiting: the update must be complete by the time the start line is
        // logged.
        QCOMPARE(QFile(install.filePath("data/level1.pak")).size(), 100000);

        // The login window, by its title, as any desktop tool would find it.
        const QString window = XDoTool::output({"search", "--sync", "--onlyvisible", "--name", "^Пелмора$"});
        QVERIFY2(!window.isEmpty(), "no visible window named Пелмора");
        // The search prints one window id per line and the first is taken. With --shell the
        // geometry comes as NAME=value lines, which the checks below pick apart.
        const QString geometry = XDoTool::output({"getwindowgeometry", "--shell", window.section('\n', 0, 0)});
        QVERIFY2(geometry.contains("WIDTH=572") && geometry.contains("HEIGHT=450"), qPrintable(geometry));
        QRegularExpressionMatch x = QRegularExpression("X=(\\d+)").match(geometry);
        QRegularExpressionMatch y = QRegularExpression("Y=(\\d+)").match(geometry);
        // For a window at X=354 and Y=159 the probe below lands on screen point (554, 381).
        const QPoint origin(x.captured(1).toInt(), y.captured(1).toInt());
        // The middle of the login field: opaque in the window's picture.
        const QPoint probe = origin + QPoint(200, 222);

        // Another application covers it.
        QWidget cover(nullptr, Qt::FramelessWindowHint);
        QPalette palette;
        // QColor ignores the alpha byte of a QRgb and is opaque, so the zero alpha of coverColour
        // does no harm.
        palette.setColor(QPalette::Window, QColor(coverColour));
        cover.setPalette(palette);
        cover.setAutoFillBackground(true);
        cover.setGeometry(QGuiApplication::primaryScreen()->geometry());
        cover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cover));
        // Exposed does not yet mean painted. Without waiting for the colour itself, the later
        // check that it has gone could pass before the cover was ever drawn.
        QTRY_COMPARE_WITH_TIMEOUT(screenPixel(probe), coverColour, 30000);

        QProcess *second = install.start({"-silent"});
        QVERIFY(second->waitForFinished(60000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QVERIFY(install.waitForLog(QStringLiteral("Activation requested by another launcher")));
        // The probe point loses the cover's colour only when something is drawn above the cover,
        // which is how the raised window shows.
        QTRY_VERIFY_WITH_TIMEOUT(screenPixel(probe) != coverColour, 30000);
        // Still one start line: the second launcher ended without getting that far.
        QCOMPARE(install.countInLog(QStringLiteral("Пелмора запущена")), 1);

        // The close button, clicked for real, ends the run.
        const QString raised = XDoTool::output({"search", "--onlyvisible", "--name", "^Пелмора$"}).section('\n', 0, 0);
        // The position is asked again, as the window may have moved when it was raised.
        const QString at = XDoTool::output({"getwindowgeometry", "--shell", raised});
        const QPoint now(QRegularExpression("X=(\\d+)").match(at).captured(1).toInt(),
                         QRegularExpression("Y=(\\d+)").match(at).captured(1).toInt());
        QVERIFY(XDoTool::run({"mousemove", QString::number(now.x() + 16), QString::number(now.y() + 71)}));
        QVERIFY(XDoTool::run({"click", "1"}));
        QVERIFY(first->waitForFinished(60000));
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
        QVERIFY(install.log().contains(QStringLiteral("Bye")));

        qunsetenv("PELMORA_UPDATE_SERVER_URL");
        qunsetenv("PELMORA_API_ENDPOINT_URL");
    }
};

int main(int argc, char *argv[])
{
    // Started before any Qt object, so the test and the launchers it starts share it.
    PrivateXServer server;
    // Both variables must be set before QApplication is built, since it picks its platform and
    // display then. Without a server the offscreen platform still lets it be built, so the test
    // can report a skip.
    if (!server.display().isEmpty()) {
        qputenv("DISPLAY", server.display().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    TestLoginStep test(server.display(), server.error());
    return QTest::qExec(&test, argc, argv);
}

#include "tst_loginstep.moc"
