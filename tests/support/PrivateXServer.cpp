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

} // namespace

PrivateXServer::PrivateXServer()
{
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
                          "1280x800x24", "-nolisten", "tcp",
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
    displayName = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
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
