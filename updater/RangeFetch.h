#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class QTimer;
class UrlReq;

// One byte range of a resource on the update server, fetched whole however often the
// connections carrying it are cut or fall silent.
//
// Asks for bytes [from, from + length). What an answer brings of exactly that range (a
// 206 whose Content-Range starts where it was asked to and ends where the range ends)
// is kept, even when its connection breaks off or stalls part way, and the rest is
// asked for again at once, in a new request, from the byte where it stopped; the
// network layer puts that on another connection. So a cut costs only the bytes that
// did not arrive. With `upToEnd` the range may end early, where the resource ends (the
// first read of a file whose size is not known yet); the first answer's Content-Range
// then fixes where.
//
// Attempts that bring nothing of the range (no answer, a refused connection, a
// server's passing trouble: 408, 429, 5xx) are tried again after a pause that doubles
// each time (firstRetryDelayMs, at most maxRetryDelayMs), up to maxFruitlessAttempts in
// a row. Answers that brought some of it are not failures, but a range may be resumed
// only so often (resumeAllowance()), so that a server that sends a byte a connection
// cannot keep a build going for ever. An answer that is not the range (another range
// or resource, an encoded body, 404, a whole resource in place of a part) ends the
// fetch at once: that is no passing trouble.
//
// A transfer that falls silent for answerSilenceMs() once its answer has begun is
// given up as a stall and resumed; before its answer a request may be waiting for a
// connection, so there it has the whole time-out.
//
// finished() comes once, from the event loop; after it, data() holds the range (or,
// after a failure, what() says why and status() gives the last answer's status).
// Destroying the fetch ends it quietly.
class RangeFetch : public QObject {
    Q_OBJECT
public:
    static constexpr int maxFruitlessAttempts = 5;
    static constexpr int firstRetryDelayMs = 500;
    static constexpr int maxRetryDelayMs = 4000;
    // A range may be resumed minResumes times, and once more for every resumeBytes it
    // is long: a link that cuts each connection after a few MiB costs a 1 MiB range at
    // most one or two resumptions.
    static constexpr int minResumes = 8;
    static constexpr qint64 resumeBytes = 256 * 1024;
    // A request's answer must be whole within this, however lively; what it brought by
    // then counts like any cut.
    static constexpr int requestOverallMs = 120000;

    // `timeoutMs` bounds the wait for an answer; a third of it, the silence within one.
    RangeFetch(const QString &url, qint64 from, qint64 length, bool upToEnd, int timeoutMs, QObject *parent);
    ~RangeFetch() override;

    void start();

    const QByteArray &data() const { return bytes; }
    // The resource's size, as the answers said (Content-Range's total, or a whole 200's
    // length); -1 when none said.
    qint64 resourceSize() const { return total; }
    int status() const { return lastStatus; }
    const QString &what() const { return why; }

    int resumeAllowance() const;
    int answerSilenceMs() const { return timeoutMs / 3; }

signals:
    void finished(bool ok);

private:
    void sendRequest();
    void answered(UrlReq *request);
    // Nothing of the range came: try again after a pause, or give up.
    void fruitless();
    void done(bool ok, const QString &reason = QString());

    const QString url;
    const qint64 from;
    qint64 length; // fixed by the first answer when upToEnd
    bool upToEnd;
    const int timeoutMs;
    QByteArray bytes;
    qint64 total = -1;
    int lastStatus = 0;
    int fruitlessInARow = 0;
    int resumes = 0;
    bool over = false;
    QString why;
    QPointer<UrlReq> request;
    QTimer *retry;
};
