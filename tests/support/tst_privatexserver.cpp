#include "support/PrivateXServer.h"
#include "support/XDoTool.h"

#include <QApplication>
#include <QLineEdit>
#include <QtTest>

#include <X11/Xlib.h>

// The tests' own X server as the tests that type into windows use it: xdotool types
// Cyrillic and Latin letters with keys of the keymap, so that a window that reads its
// keys late still gets each letter right.
class TestPrivateXServer : public QObject {
    Q_OBJECT

public:
    explicit TestPrivateXServer(const PrivateXServer &server) : server(server) {}

private:
    const PrivateXServer &server;

private slots:
    void initTestCase()
    {
        if (!server.error().isEmpty())
            QSKIP(qPrintable("no X server of the test's own: " + server.error()));
        QVERIFY2(XDoTool::run({"version"}), "xdotool (Debian package xdotool) is needed");
    }

    // A key bound for a moment to a letter shows as a change of the keyboard mapping,
    // which every client of the server is told of.
    void typesCyrillicWithKeysOfTheKeymap()
    {
        Display *watcher = XOpenDisplay(server.display().toLocal8Bit().constData());
        QVERIFY(watcher);
        const auto closeWatcher = qScopeGuard([watcher] { XCloseDisplay(watcher); });
        XSync(watcher, False);

        QLineEdit field;
        field.setGeometry(100, 100, 300, 40);
        field.show();
        QVERIFY(QTest::qWaitForWindowExposed(&field));
        const QString window = QString::number(field.winId());
        // Without a window manager the keyboard goes where the pointer is.
        QVERIFY(XDoTool::run({"mousemove", "--window", window, "20", "20"}));
        QVERIFY(XDoTool::run({"windowfocus", "--sync", window}));
        QTRY_VERIFY_WITH_TIMEOUT(field.hasFocus(), 30000);

        // Latin first, as a login is: Qt takes the very first key event an application
        // gets in the group it had before xdotool switched to the Russian one.
        const QString text = QStringLiteral("demo пелмора-demo ЁЖ");
        QVERIFY(XDoTool::run({"type", "--delay", "30", text}));
        QTRY_COMPARE_WITH_TIMEOUT(field.text(), text, 30000);

        XSync(watcher, False);
        int remaps = 0;
        while (XPending(watcher)) {
            XEvent event;
            XNextEvent(watcher, &event);
            if (event.type == MappingNotify)
                ++remaps;
        }
        QCOMPARE(remaps, 0);
    }
};

int main(int argc, char *argv[])
{
    PrivateXServer server;
    server.makeDefault();
    QApplication app(argc, argv);
    TestPrivateXServer test(server);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_privatexserver.moc"
