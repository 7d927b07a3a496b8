/*
 * Starts Python's http.server on a port the system picks and reads that port from its standard
 * output, while the access log on standard error supplies the requests. The two channels stay
 * separate so that each can be parsed alone. port remains 0 when the start fails. Reading the log
 * drains it, so requests() adds new targets to received and returns the whole list.
 */
#include "StaticWebServer.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

StaticWebServer::StaticWebServer(const QString &root)
{
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral("python3"), {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"),
                                              QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                                              QStringLiteral("--directory"), root, QStringLiteral("0")});
    if (!process.waitForStarted(10000))
        return;
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    static const QRegularExpression serving(QStringLiteral("port (\\d+)"));
    QDeadlineTimer deadline(10000);
    QByteArray out;
    // Each wait gets only what is left of the ten seconds, so output that arrives in pieces cannot
    // stretch the total.
    while (!deadline.hasExpired() && process.waitForReadyRead(int(deadline.remainingTime()))) {
        out += process.readAllStandardOutput();
        const QRegularExpressionMatch match = serving.match(QString::fromUtf8(out));
        if (match.hasMatch()) {
            port = match.captured(1).toInt();
            break;
        }
    }
}

StaticWebServer::~StaticWebServer()
{
    process.kill();
    process.waitForFinished(5000);
}

QUrl StaticWebServer::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port));
}

QStringList StaticWebServer::requests()
{
    // Access lines on stderr: 127.0.0.1 - - [date] "GET /path?query HTTP/1.1" 200 -
    static const QRegularExpression line(QStringLiteral("\"[A-Z]+ (\\S+) HTTP/[0-9.]+\""));
    // The server logs each request as it answers it; take in what it has written by now.
    while (process.waitForReadyRead(100)) {
    }
    for (const QString &text : QString::fromUtf8(process.readAllStandardError()).split(QLatin1Char('\n'))) {
        // A line holding "GET /a?v=1 HTTP/1.1" yields /a?v=1; lines without a quoted request are
        // passed over.
        const QRegularExpressionMatch match = line.match(text);
        if (match.hasMatch())
            received.append(match.captured(1));
    }
    return received;
}

int StaticWebServer::requestCount(const QString &suffix)
{
    int count = 0;
    // The query is cut off before the comparison: /files/list.txt?v=2 counts for the suffix
    // list.txt.
    for (const QString &target : requests())
        count += target.section(QLatin1Char('?'), 0, 0).endsWith(suffix) ? 1 : 0;
    return count;
}
