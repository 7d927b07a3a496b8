#include "PrivateXServer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int startTimeoutMs = 10000;
constexpr int stopTimeoutMs = 5000;
// setxkbmap compiles a keymap with xkbcomp: a second when idle, much longer on a busy machine.
constexpr int layoutTimeoutMs = 60000;
// English first, as a Russian player's keyboard has them.
constexpr char layouts[] = "us,ru";

// Runs `argv` (a program found on the path) to its end; whether it succeeded in time.
bool runToEnd(const char *const argv[], int timeoutMs)
{
    const QByteArray program = QFile::encodeName(QStandardPaths::findExecutable(QString::fromLatin1(argv[0])));
    if (program.isEmpty())
        return false;
    const pid_t child = fork();
    if (child == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        execv(program.constData(), const_cast<char **>(argv));
        _exit(127);
    }
    if (child < 0)
        return false;
    int status = 0;
    QElapsedTimer clock;
    clock.start();
    pid_t done;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && clock.elapsed() < timeoutMs)
        usleep(10000);
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return false;
    }
    return done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

PrivateXServer::PrivateXServer(QSize screen)
{
    const QByteArray screenSize = QByteArray::number(screen.width()) + 'x' + QByteArray::number(screen.height()) + "x24";
    const QByteArray program = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("Xvfb")));
    if (program.isEmpty()) {
        failure = QStringLiteral("Xvfb is not installed");
        return;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        failure = QStringLiteral("no pipe for Xvfb's display number");
        return;
    }
    // Everything the child needs is made before fork: after it, only calls that are
    // safe in a copy of a threaded process.
    const QByteArray displayFd = QByteArray::number(pipeFds[1]);
    const char *argv[] = {program.constData(), "-displayfd", displayFd.constData(), "-screen", "0",
                          screenSize.constData(), "-nolisten", "tcp",
                          // Without it the server resets its keymap whenever its last
                          // client leaves, between one setxkbmap and the next.
                          "-noreset", nullptr};
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        fcntl(pipeFds[1], F_SETFD, 0);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO); // xkbcomp's warnings about every keymap
        execv(argv[0], const_cast<char **>(argv));
        _exit(127);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        failure = QStringLiteral("could not start Xvfb");
        return;
    }

    // Xvfb writes the number of the display it took, and a line feed, once it accepts clients.
    QByteArray number;
    QElapsedTimer clock;
    clock.start();
    while (!number.endsWith('\n') && clock.elapsed() < startTimeoutMs) {
        pollfd fd{pipeFds[0], POLLIN, 0};
        const int ready = poll(&fd, 1, int(startTimeoutMs - clock.elapsed()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[32];
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        number.append(buffer, int(got));
    }
    close(pipeFds[0]);
    if (!number.endsWith('\n')) {
        failure = QStringLiteral("Xvfb reported no display within %1 ms").arg(startTimeoutMs);
        stop();
        return;
    }
    const QByteArray display = ':' + number.trimmed();

    // xdotool types a character that no key of the keymap has by binding it to a
    // spare key for a moment and back; a client that reads the keymap late (a busy
    // machine) takes the key for whatever is bound by then, and a password comes out
    // wrong. With the Russian layout beside the English one every Cyrillic letter has
    // a key of its own, and xdotool only switches the group around it.
    const char *setLayouts[] = {"setxkbmap", "-display", display.constData(), "-layout", layouts, nullptr};
    if (!runToEnd(setLayouts, layoutTimeoutMs)) {
        failure = QStringLiteral("setxkbmap (Debian package x11-xkb-utils) could not set the layouts %1")
                      .arg(QLatin1String(layouts));
        stop();
        return;
    }
    displayName = QString::fromLatin1(display);
}

void PrivateXServer::makeDefault() const
{
    if (!displayName.isEmpty()) {
        qputenv("DISPLAY", displayName.toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

PrivateXServer::~PrivateXServer()
{
    stop();
}

void PrivateXServer::stop()
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    QElapsedTimer clock;
    clock.start();
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (clock.elapsed() > stopTimeoutMs) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        usleep(10000);
    }
    pid = -1;
}
