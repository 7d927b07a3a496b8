/*
 * Runs the emulator script as a child process, learns its port from what it prints and reads its
 * stats file once it has exited. The constructor blocks until it has set either the address or the
 * failure text. The stats live in a temporary directory owned by the object, so stop() has to be
 * called before destruction to get them.
 */
#include "support/EmulatedLink.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {
constexpr int startTimeoutMs = 15000;
constexpr int stopTimeoutMs = 15000;
// Longer than any test's pause between two runs, far shorter than a forgotten process.
constexpr int idleExitSeconds = 120;
} // namespace

EmulatedLink::EmulatedLink(const QString &program, const QUrl &target, const QStringList &options)
{
    if (!scratch.isValid()) {
        failure = QStringLiteral("no place for the link's stats: ") + scratch.errorString();
        return;
    }
    statsFile = scratch.filePath(QStringLiteral("stats.json"));
    // Python buffers output sent to a pipe; "-u" turns that off, so the listening line arrives
    // while the script is still running.
    const QStringList arguments =
        QStringList{QStringLiteral("-u"),           program,
                    QStringLiteral("--target"),     QStringLiteral("127.0.0.1:%1").arg(target.port()),
                    QStringLiteral("--stats-file"), statsFile,
                    QStringLiteral("--idle-exit"),  QString::number(idleExitSeconds)} +
        options;
    // Error output joins the same stream, so a Python traceback ends up in the failure text.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("python3"), arguments);
    if (!process.waitForStarted(startTimeoutMs)) {
        failure = QStringLiteral("python3 did not start: ") + process.errorString();
        return;
    }
    const QRegularExpression listening(QStringLiteral("^Listening on 127\\.0\\.0\\.1:(\\d+)$"),
                                       QRegularExpression::MultilineOption);
    QByteArray output;
    // This limit starts after the one for starting, so the constructor can block for about 30
    // seconds in total.
    QDeadlineTimer deadline(startTimeoutMs);
    while (!deadline.hasExpired()) {
        process.waitForReadyRead(100);
        output += process.readAll();
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(output));
        if (match.hasMatch()) {
            through = target;
            through.setPort(match.captured(1).toInt());
            return;
        }
        // Tested after the read, so the last words of a script that has exited still reach the
        // failure text.
        if (process.state() == QProcess::NotRunning)
            break;
    }
    failure = QStringLiteral("the link emulator did not listen: ") + QString::fromUtf8(output);
}

EmulatedLink::~EmulatedLink()
{
    // Killing is enough here, since the stats would vanish with the temporary directory anyway.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(stopTimeoutMs);
    }
}

QJsonObject EmulatedLink::stop()
{
    if (process.state() != QProcess::NotRunning) {
        // SIGTERM: the emulator writes its stats on the way out.
        process.terminate();
        if (!process.waitForFinished(stopTimeoutMs)) {
            failure = QStringLiteral("the link emulator did not stop");
            return {};
        }
    }
    // Also reached when the process had already ended, so a second call reads the same file again.
    QFile stats(statsFile);
    if (!stats.open(QIODevice::ReadOnly)) {
        failure = QStringLiteral("the link emulator wrote no stats: ") + QString::fromUtf8(process.readAll());
        return {};
    }
    return QJsonDocument::fromJson(stats.readAll()).object();
}
