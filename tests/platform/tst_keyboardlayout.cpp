/*
 * Checks how a KeyboardLayout object reports and switches the active language and Caps Lock, with
 * real X tools acting on a private X server. The server starts first, and its outcome decides
 * which Qt platform the tests run on. A missing server or tool becomes one reason text, on which
 * tests that need X are skipped; otherwise the keyboard is put into a known state before each of
 * them. Cases that need a second process run a probe program and compare the lines it prints.
 * Keyboard changes arrive asynchronously, so the tests poll with a timeout before they judge the
 * result.
 */
#include "support/PrivateXServer.h"
#include "platform/KeyboardLayout.h"
#include "platform/XkbSymbols.h"

#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

namespace {

constexpr int toolTimeoutMs = 10000;
constexpr int changeTimeoutMs = 5000;

// Runs an X tool (setxkbmap, xdotool) against `display` and says whether it succeeded.
bool runTool(const QString &display, const QString &program, const QStringList &arguments)
{
    // If the wait below times out, the destructor of QProcess kills the tool, so a hung one does
    // not outlive this call.
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    tool.setProcessEnvironment(environment);
    tool.start(program, arguments);
    // The order matters: the exit code means something only after the tool has finished and has
    // not crashed. A program that could not be started fails at the first condition.
    return tool.waitForFinished(toolTimeoutMs) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
}

// The environment of a probe: no X server unless `display` names one, Qt offscreen,
// the locale given by LC_ALL alone.
QProcessEnvironment probeEnvironment(const QString &display, const QString &locale)
{
    // Starts from the full environment so that PATH and the like still reach the probe; only what
    // would change the result is replaced.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("LANG"));
    // LANGUAGE can outrank LC_ALL when a program picks its language, so setting LC_ALL alone would
    // not be enough.
    environment.remove(QStringLiteral("LANGUAGE"));
    // An empty `display` leaves DISPLAY unset instead of setting it to an empty text.
    if (!display.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("LC_ALL"), locale);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

// Builds the line the probe is expected to print: "ru" with Caps Lock on gives "language=ru
// caps=1". The format has to stay in step with the probe's own output.
QString state(const QString &language, bool caps)
{
    return QStringLiteral("language=%1 caps=%2").arg(language).arg(caps ? 1 : 0);
}

} // namespace

class TestKeyboardLayout : public QObject {
    Q_OBJECT

public:
    // Only a reference is kept, so the server has to outlive this object; main declares it first.
    explicit TestKeyboardLayout(const PrivateXServer &server) : server(server) {}

private:
    const PrivateXServer &server;
    // Empty as long as the X tests can run; otherwise the first reason found, which init gives as
    // the skip message.
    QString whyNoX;

    bool setLayouts(const QString &layouts)
    {
        // "-option" with no value first clears options left from before.
        return runTool(server.display(), QStringLiteral("setxkbmap"),
                       {QStringLiteral("-layout"), layouts, QStringLiteral("-option"), QString()});
    }

    // The key is a toggle: each call reverses the state, so a caller has to know the state before
    // it.
    bool pressCapsLock() { return runTool(server.display(), QStringLiteral("xdotool"), {"key", "Caps_Lock"}); }

private slots:
    void initTestCase()
    {
        // The server is checked before the tools, and the loop writes only while no reason is set,
        // so a missing tool never hides a missing server.
        if (server.display().isEmpty())
            whyNoX = QStringLiteral("no X server of the test's own: ") + server.error();
        for (const QString &tool : {QStringLiteral("setxkbmap"), QStringLiteral("xdotool")}) {
            if (whyNoX.isEmpty() && QStandardPaths::findExecutable(tool).isEmpty())
                whyNoX = tool + QStringLiteral(" is not installed");
        }
    }

    // Tests that use the X server start from the same keyboard: English and Russian,
    // the first active, Caps Lock off.
    void init()
    {
        const QByteArray test = QTest::currentTestFunction();
        // These two tests do without the private server and must run even when there is none.
        // Another test of that kind has to be named here, or it is skipped along with the X tests.
        if (test == "symbolsName" || test == "withoutXServer")
            return;
        if (!whyNoX.isEmpty())
            QSKIP(qPrintable(whyNoX));
        QVERIFY(setLayouts(QStringLiteral("us,ru")));
        // Created after the layouts are set, so that it starts from the new list and not from what
        // the previous test left.
        KeyboardLayout keyboard;
        // Pressed only when on, because a press with Caps Lock off would turn it on.
        if (keyboard.capsLock()) {
            QVERIFY(pressCapsLock());
            QTRY_VERIFY_WITH_TIMEOUT(!keyboard.capsLock(), changeTimeoutMs);
        }
        // The list has two entries, so one step from the second wraps round to the first.
        if (keyboard.language() != QLatin1String("en")) {
            keyboard.selectNext();
            QTRY_COMPARE_WITH_TIMEOUT(keyboard.language(), QStringLiteral("en"), changeTimeoutMs);
        }
    }

    void symbolsName_data()
    {
        QTest::addColumn<QString>("symbols");
        QTest::addColumn<int>("group");
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("language");

        // Groups count from 0 here but from 1 in the text: "us" without a suffix is group 0, and
        // "ru:2" is group 1.
        const QString usRu = QStringLiteral("pc+us+ru:2+inet(evdev)+group(alt_shift_toggle)");
        QTest::newRow("first group") << usRu << 0 << "us" << "en";
        QTest::newRow("second group") << usRu << 1 << "ru" << "ru";
        QTest::newRow("group beyond the list") << usRu << 2 << "" << "";
        QTest::newRow("negative group") << usRu << -1 << "" << "";
        QTest::newRow("country code is not the language") << "pc+gb+ua:2" << 1 << "ua" << "uk";
        QTest::newRow("third group") << "pc+us+by:2+ua:3+inet(evdev)" << 2 << "ua" << "uk";
        QTest::newRow("fourth group") << "pc+no+se:2+dk:3+ge:4" << 3 << "ge" << "ka";
        QTest::newRow("Norwegian is Bokmål") << "pc+no+se:2+dk:3+ge:4" << 0 << "no" << "nb";
        QTest::newRow("variant of the layout") << "pc+us(dvorak)" << 0 << "us(dvorak)" << "en";
        // The variant decides the language: "ca(eng)" is English, while plain "ca" in the next row
        // is French.
        QTest::newRow("variant of another language") << "pc+ca(eng)+ca:2" << 0 << "ca(eng)" << "en";
        QTest::newRow("layout without that variant") << "pc+ca(eng)+ca:2" << 1 << "ca" << "fr";
        QTest::newRow("vendor folders")
            << "macintosh_vndr/apple(alukbd)+macintosh_vndr/de+inet(evdev)" << 0 << "de" << "de";
        // "kr(hw_keys)" carries no group suffix, yet it must not replace "us" as the layout of
        // group 0.
        QTest::newRow("option with a layout's name after the layouts") << "pc+us+kr(hw_keys)" << 0 << "us"
                                                                       << "en";
        QTest::newRow("unknown layout") << "pc+xx+inet(evdev)" << 0 << "xx" << "";
        QTest::newRow("user's own layout") << "pc+custom" << 0 << "custom" << "";
        QTest::newRow("no layout at all") << "pc+inet(evdev)" << 0 << "" << "";
        QTest::newRow("empty name") << "" << 0 << "" << "";
    }

    void symbolsName()
    {
        QFETCH(QString, symbols);
        QFETCH(int, group);
        QFETCH(QString, layout);
        QFETCH(QString, language);
        QCOMPARE(XkbSymbols::layoutOfGroup(symbols, group), layout);
        // Fed with the expected layout, so the two functions are judged apart. Rows with an empty
        // layout also show that no layout gives no language.
        QCOMPARE(XkbSymbols::languageOfLayout(layout), language);
    }

    void selectNextCyclesThroughLayouts_data()
    {
        QTest::addColumn<QString>("layouts");
        QTest::addColumn<QStringList>("languages"); // the first, then after each selectNext

        QTest::newRow("two") << "us,ru" << QStringList{"en", "ru", "en"};
        // The list is one longer than the layouts, so the last step checks the wrap: three
        // layouts, three steps, back to "en".
        QTest::newRow("three") << "gb,ua,by" << QStringList{"en", "uk", "be", "en"};
    }

    void selectNextCyclesThroughLayouts()
    {
        QFETCH(QString, layouts);
        QFETCH(QStringList, languages);
        QVERIFY(setLayouts(layouts));
        KeyboardLayout keyboard;
        QSignalSpy changed(&keyboard, &KeyboardLayout::layoutChanged);
        QCOMPARE(keyboard.language(), languages.first());
        for (const QString &next : languages.mid(1)) {
            // Cleared before the step, so that the count below can come only from this selectNext.
            changed.clear();
            keyboard.selectNext();
            QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, changeTimeoutMs);
            // Compared without a further wait: once layoutChanged has been seen, language() must
            // already give the new value.
            QCOMPARE(keyboard.language(), next);
            QVERIFY(!keyboard.capsLock());
        }
    }

    // Another program switches the group (the same call a desktop's layout switcher makes).
    void groupSwitchedByAnotherProgram()
    {
        KeyboardLayout keyboard;
        QSignalSpy changed(&keyboard, &KeyboardLayout::layoutChanged);
        // Two steps over "us,ru": the first leads to Russian, the second wraps back to English.
        for (const QString &expected : {QStringLiteral("ru"), QStringLiteral("en")}) {
            changed.clear();
            QProcess probe;
            probe.setProcessEnvironment(probeEnvironment(server.display(), QStringLiteral("C")));
            probe.start(QStringLiteral(KEYBOARD_LAYOUT_PROBE_PATH), {QStringLiteral("next")});
            // Up to 10000 + 5000 = 15000 ms, which leaves room for a layout change within the
            // probe's run.
            QVERIFY(probe.waitForFinished(toolTimeoutMs + changeTimeoutMs));
            QCOMPARE(probe.exitCode(), 0);
            QCOMPARE(QString::fromLatin1(probe.readAllStandardOutput().trimmed()), state(expected, false));
            // waitForFinished does not run this program's event loop; this wait does, so that the
            // watching object can take in the change.
            QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, changeTimeoutMs);
            QCOMPARE(keyboard.language(), expected);
        }
    }

    // A new layout list (setxkbmap, a desktop's keyboard settings) while it watches.
    void layoutListReplaced()
    {
        KeyboardLayout keyboard;
        QSignalSpy changed(&keyboard, &KeyboardLayout::layoutChanged);
        QVERIFY(setLayouts(QStringLiteral("ua,us")));
        QTRY_COMPARE_WITH_TIMEOUT(keyboard.language(), QStringLiteral("uk"), changeTimeoutMs);
        QVERIFY(changed.count() > 0);

        // The new list is the one selectNext walks.
        changed.clear();
        // The second layout is "us" in the new list but was "ru" in the old one, so "en" below
        // proves that the old names are gone.
        keyboard.selectNext();
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, changeTimeoutMs);
        QCOMPARE(keyboard.language(), QStringLiteral("en"));
    }

    void capsLockFollowsTheKey()
    {
        KeyboardLayout keyboard;
        QSignalSpy changed(&keyboard, &KeyboardLayout::layoutChanged);
        QVERIFY(!keyboard.capsLock());

        QVERIFY(pressCapsLock());
        QTRY_VERIFY_WITH_TIMEOUT(keyboard.capsLock(), changeTimeoutMs);
        QVERIFY(changed.count() > 0);
        QCOMPARE(keyboard.language(), QStringLiteral("en"));
        {
            // Caps Lock that is already on shows from the start.
            KeyboardLayout later;
            // No wait here: the state has to be read during construction, since no key event
            // follows to report it.
            QVERIFY(later.capsLock());
        }

        changed.clear();
        QVERIFY(pressCapsLock());
        QTRY_VERIFY_WITH_TIMEOUT(!keyboard.capsLock(), changeTimeoutMs);
        QVERIFY(changed.count() > 0);
    }

    // No X server: the input method's language, no Caps Lock, nothing to switch to.
    void withoutXServer_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("language");

        QTest::newRow("Russian") << "ru_RU.UTF-8" << "ru";
        QTest::newRow("Ukrainian") << "uk_UA.UTF-8" << "uk";
        QTest::newRow("German of Austria") << "de_AT.UTF-8" << "de";
        QTest::newRow("C locale counts as English") << "C" << "en";
        QTest::newRow("language without a two-letter code") << "fil_PH.UTF-8" << "fil";
    }

    void withoutXServer()
    {
        QFETCH(QString, locale);
        QFETCH(QString, language);
        QProcess probe;
        // The empty display means that the probe gets no DISPLAY at all, so the locale is its only
        // source for a language.
        probe.setProcessEnvironment(probeEnvironment(QString(), locale));
        probe.start(QStringLiteral(KEYBOARD_LAYOUT_PROBE_PATH), {QStringLiteral("show")});
        QVERIFY(probe.waitForFinished(toolTimeoutMs));
        QCOMPARE(probe.exitCode(), 0);
        const QStringList lines = QString::fromLatin1(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        // "show" has to print exactly two lines, both with the same state; an extra or a missing
        // line fails as well.
        QCOMPARE(lines, QStringList({state(language, false), state(language, false)}));
    }

    // The X server goes away under a running program: it goes on with the input
    // method's language, without spinning on the dead connection.
    void xServerGoesAway()
    {
        // A server of its own, because stopping the shared one would take the display from this
        // program and the other tests.
        PrivateXServer doomed;
        QVERIFY2(!doomed.display().isEmpty(), qPrintable(doomed.error()));
        QVERIFY(runTool(doomed.display(), QStringLiteral("setxkbmap"), {QStringLiteral("ru")}));
        QVERIFY(runTool(doomed.display(), QStringLiteral("xdotool"), {"key", "Caps_Lock"}));

        QProcess probe;
        // The locale is Ukrainian while the server's layout is Russian, so the two printed lines
        // show which source each answer came from.
        probe.setProcessEnvironment(probeEnvironment(doomed.display(), QStringLiteral("uk_UA.UTF-8")));
        probe.start(QStringLiteral(KEYBOARD_LAYOUT_PROBE_PATH), {QStringLiteral("outlive")});
        // The first line has to be read before the server stops; it proves that the probe was
        // connected and saw the server's state.
        QVERIFY(probe.waitForReadyRead(toolTimeoutMs));
        QCOMPARE(QString::fromLatin1(probe.readLine().trimmed()), state("ru", true));

        doomed.stop();
        QVERIFY(probe.waitForFinished(toolTimeoutMs + changeTimeoutMs));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        QCOMPARE(QString::fromLatin1(probe.readLine().trimmed()), state("uk", false));
        const QByteArray cpu = probe.readLine().trimmed();
        // mid(7) below drops the seven characters of "cpu_ms=", so "cpu_ms=12" is judged as 12.
        QVERIFY2(cpu.startsWith("cpu_ms="), cpu.constData());
        // Half a second of an idle event loop; a notifier firing on a closed socket would use all of it.
        QVERIFY2(cpu.mid(7).toInt() < 150, cpu.constData());
    }
};

int main(int argc, char *argv[])
{
    // The keyboard of a shared display is everyone's: this test changes layouts and
    // Caps Lock only on a server of its own, started before Qt connects to a display.
    PrivateXServer server;
    if (server.display().isEmpty()) {
        // Qt must not reach a display inherited from the user's session. The offscreen platform
        // still lets the tests run that need no X server.
        qunsetenv("DISPLAY");
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        qputenv("DISPLAY", server.display().toLatin1());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    // Qt reads DISPLAY and QT_QPA_PLATFORM while this object is constructed, so both have to be
    // set before it. Destruction runs in reverse order, so the server ends only after Qt has
    // closed its connection.
    QGuiApplication app(argc, argv);
    TestKeyboardLayout test(server);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_keyboardlayout.moc"
