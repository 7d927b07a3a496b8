// Another program that uses the keyboard, for the keyboard layout tests.
//   keyboard_layout_probe show     prints the state, switches to the next layout, prints it again
//   keyboard_layout_probe next     switches to the next layout and prints the state once it is active
//   keyboard_layout_probe outlive  prints the state, then, after the next change (the test ends the
//                                  X server), the state again and the CPU time of the next 500 ms
// A state line reads "language=<language> caps=<0|1>". Waits are bounded: a change that does not
// come within 10 s ends the probe with exit code 2.
#include "platform/KeyboardLayout.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTextStream>
#include <QTimer>

#include <ctime>

namespace {

constexpr int changeTimeoutMs = 10000;

QString state(const KeyboardLayout &keyboard)
{
    return QStringLiteral("language=%1 caps=%2").arg(keyboard.language()).arg(keyboard.capsLock() ? 1 : 0);
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QString mode = app.arguments().value(1);
    QTextStream out(stdout);
    KeyboardLayout keyboard;
    QSignalSpy changed(&keyboard, &KeyboardLayout::layoutChanged);

    if (mode == QLatin1String("show")) {
        out << state(keyboard) << Qt::endl;
        keyboard.selectNext();
        changed.wait(200); // long enough for a server's answer, had there been one
        out << state(keyboard) << Qt::endl;
        return 0;
    }
    if (mode == QLatin1String("next")) {
        keyboard.selectNext();
        if (!changed.wait(changeTimeoutMs))
            return 2;
        out << state(keyboard) << Qt::endl;
        return 0;
    }
    if (mode == QLatin1String("outlive")) {
        out << state(keyboard) << Qt::endl;
        if (!changed.wait(changeTimeoutMs))
            return 2;
        out << state(keyboard) << Qt::endl;
        const std::clock_t before = std::clock();
        QEventLoop idle;
        QTimer::singleShot(500, &idle, &QEventLoop::quit);
        idle.exec();
        keyboard.selectNext(); // nothing left to switch; must not touch the dead connection
        out << "cpu_ms=" << (std::clock() - before) * 1000 / CLOCKS_PER_SEC << Qt::endl;
        return 0;
    }
    return 1;
}
