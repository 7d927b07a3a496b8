// The sample game launcher: appends one line to "game-started.txt" in its working
// directory with its arguments, so a test or a person can see how it was started.
// Then it says so: one line on standard output and, when there is a display, a small
// window with the session and project it was given, which stays until it is closed
// or, with "--close-after SECONDS" (or PELMORA_SAMPLE_GAME_CLOSE_AFTER), closes by itself.

#include "GameArguments.h"
#include "StartedWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <memory>

namespace {

bool isHeadlessPlatform(const QString &name)
{
    return name == QLatin1String("offscreen") || name == QLatin1String("minimal");
}

// The platform this Qt starts on when nothing else is asked for.
const QLatin1String defaultPlatform(QT_QPA_DEFAULT_PLATFORM_NAME);

bool displayAvailable()
{
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM").section(QLatin1Char(':'), 0, 0);
    if (isHeadlessPlatform(platform))
        return false;
    // X11 and Wayland need a display named in the environment; a desktop platform of
    // its own (Windows') always has one, and there DISPLAY means nothing (Wine hands
    // the Unix one over).
    if (defaultPlatform != QLatin1String("xcb") && defaultPlatform != QLatin1String("wayland"))
        return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

constexpr char helpText[] =
    "usage: game.exe [/vorlix_sid=SESSION] [/pid=PROJECT] [--close-after SECONDS] [ARGUMENTS...]\n"
    "       game.exe --help\n"
    "\n"
    "The sample game launcher that the launcher starts after a sign-in. It appends one line\n"
    "to game-started.txt in its working directory (the time and every argument, joined by\n"
    "\"|\"), prints the session and project it was given, and, when there is a display,\n"
    "shows them in a small window until it is closed or --close-after SECONDS (or\n"
    "PELMORA_SAMPLE_GAME_CLOSE_AFTER) have passed (1 to 86400).\n"
    "\n"
    "Examples:\n"
    "  game.exe /vorlix_sid=1234567890 /pid=77\n"
    "  game.exe /vorlix_sid=1234567890 /pid=77 --close-after 5\n"
    "  QT_QPA_PLATFORM=offscreen game.exe /pid=77\n";

void printLine(std::FILE *stream, const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

int main(int argc, char *argv[])
{
    // QApplication takes its own options out of argv; the record keeps every argument.
    QList<QByteArray> given;
    for (int i = 1; i < argc; ++i)
        given.append(QByteArray(argv[i]));
    // The launcher never passes this; a person asking is not a start of the game.
    if (given.size() == 1 && (given.first() == "--help" || given.first() == "-h")) {
        std::fputs(helpText, stdout);
        return 0;
    }

    const bool windowed = displayAvailable();
    // A display that is named but cannot be reached leaves the game without a window
    // instead of ending it.
    if (windowed && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArray(QT_QPA_DEFAULT_PLATFORM_NAME) + ";offscreen");
    const std::unique_ptr<QCoreApplication> app =
        windowed ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);

    QStringList arguments;
    for (const QByteArray &argument : given)
        arguments.append(QString::fromLocal8Bit(argument));

    // Written first, before anything is shown: tests wait for this line.
    QFile record(QDir::current().filePath(QStringLiteral("game-started.txt")));
    if (!record.open(QIODevice::WriteOnly | QIODevice::Append))
        return 1;
    const QString line = QDateTime::currentDateTime().toString(Qt::ISODate) + QLatin1Char(' ') +
                         arguments.join(QLatin1Char('|')) + QLatin1Char('\n');
    record.write(line.toUtf8());
    record.close();

    const GameArguments parsed =
        GameArguments::parse(arguments, qEnvironmentVariable("PELMORA_SAMPLE_GAME_CLOSE_AFTER"));
    if (!parsed.warning.isEmpty())
        printLine(stderr, QStringLiteral("game.exe: ") + parsed.warning);
    printLine(stdout, parsed.summary());

    if (!windowed || isHeadlessPlatform(QGuiApplication::platformName()))
        return 0;
    StartedWindow window(parsed);
    window.showCentred();
    return app->exec();
}
