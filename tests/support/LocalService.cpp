/*
 * Runs the Python service as a child process and learns its address from what it prints. The
 * constructor blocks until the listening line appears, the process ends or the time runs out, and
 * leaves either base or failure set; url() and exportAddresses() build on base. Output read during
 * the start and later by console() gathers in one buffer, so early lines stay available.
 */
#include "support/LocalService.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

namespace {
constexpr int startTimeoutMs = 15000;
constexpr int idleTimeoutSeconds = 60;
} // namespace

LocalService::LocalService(const QString &webRoot, const QString &recordsFile)
{
    // Port 0 lets the system pick a free port, so services of tests running side by side do not
    // collide.
    QStringList arguments{QStringLiteral(PELMORA_SOURCE_DIR "/tools/pelmora-service/pelmora-service"),
                          QStringLiteral("--root"), webRoot, QStringLiteral("--port"), QStringLiteral("0"),
                          QStringLiteral("--idle-timeout"), QString::number(idleTimeoutSeconds)};
    if (!recordsFile.isEmpty())
        arguments << QStringLiteral("--records") << recordsFile;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // -u turns off Python's output buffering; through a pipe the listening line could otherwise
    // stay unseen until the deadline.
    process.start(QStringLiteral("python3"), QStringList{QStringLiteral("-u")} + arguments);
    if (!process.waitForStarted(startTimeoutMs)) {
        failure = QStringLiteral("python3 did not start: ") + process.errorString();
        return;
    }
    // MultilineOption lets ^ match at any line start, as other output may come before this line.
    const QRegularExpression listening(QStringLiteral("^Listening on (http://127\\.0\\.0\\.1:\\d+/)"),
                                       QRegularExpression::MultilineOption);
    QDeadlineTimer deadline(startTimeoutMs);
    while (!deadline.hasExpired()) {
        process.waitForReadyRead(100);
        output += process.readAll();
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(output));
        if (match.hasMatch()) {
            base = QUrl(match.captured(1));
            return;
        }
        // Checked after the read and the match, so what a process printed before it ended still
        // reaches the failure text.
        if (process.state() == QProcess::NotRunning)
            break;
    }
    failure = QStringLiteral("the service did not listen: ") + QString::fromUtf8(output);
}

LocalService::~LocalService()
{
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
}

QUrl LocalService::url(const QString &path) const
{
    return base.isEmpty() ? QUrl() : base.resolved(QUrl(path));
}

void LocalService::exportAddresses() const
{
    qputenv("PELMORA_UPDATE_SERVER_URL", url().toEncoded());
    qputenv("PELMORA_AUTH_ENDPOINT_URL", url(QStringLiteral("/auth")).toEncoded());
    qputenv("PELMORA_API_ENDPOINT_URL", url(QStringLiteral("/status")).toEncoded());
}

QString LocalService::console()
{
    output += process.readAll();
    return QString::fromUtf8(output);
}
