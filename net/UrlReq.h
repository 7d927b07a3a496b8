#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QStringList>
#include <QUrl>

class BodySink;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QSslError;
class QTimer;

// One HTTP GET or POST with the launcher's anti-caching headers and a time-out.
//
// Create it with the object that handles the answer as parent, connect
// signalFinished(), start one request, and in the slot read status() and body, then
// deleteLater() the request. signalFinished() comes exactly once per started
// request, whatever the outcome (answer, network error, time-out), and never after
// the object has been deleted. Network errors and HTTP error statuses are not
// exceptions and are not logged here: the caller decides. The one exception is a
// failed TLS check, whose reason only the network layer knows: it gets a line of its
// own (tlsFailureText) before the caller hears of the failure.
//
// The time-out is a deadline for silence, not for the whole transfer: every time
// more of the answer arrives the deadline moves to timeoutMs after that moment. Since
// a server can keep that deadline off for ever by sending a byte now and then, a
// request also has limits set before it starts: an overall time (setOverallTimeout),
// a minimum rate over a window (setMinimumRate) and a largest body (setMaxBodySize).
// A request that passes one of them ends as a time-out does: aborted, signalFinished()
// once, no body, status() the HTTP status when the answer had begun, -5 otherwise.
// A request that is still waiting for its answer may be waiting for a connection, so
// the time-out before the answer is long; once the answer has begun, a shorter silence
// can end it (setAnswerSilence()).
//
// What arrived of a body that is not kept (a connection cut part way, a silence, a
// time-out) is handed over in partialBody(), for callers that can ask for the rest
// (a byte range from where it stopped); whether those bytes are of use, the caller
// tells from status() and the answer's headers.
//
// A GET can stream its body into a BodySink instead of `body` (setBodySink()), for
// answers too large to hold. The sink sets the pace; while it is full the request
// stops reading and its deadline stands still, since then the silence is ours, not
// the server's.
//
// Under the process's RateCap every request reads its answer no faster than the cap
// gives it bytes, its last bytes included: signalFinished() comes once all of them have
// passed. While the cap holds a request back, its silence deadline, rate window and
// overall time stand still (they go on where they stopped), so that only the server's
// slowness can end it.
//
// A request never outlives the event loop: the application's aboutToQuit() deletes it.
class UrlReq : public QObject {
    Q_OBJECT
public:
    static constexpr char postContentType[] = "application/octet-stream";
    // What a streaming request lets the network layer buffer for it while its sink is
    // full (the layer keeps to it roughly: up to about twice as much is held at times).
    static constexpr qint64 streamReadBufferSize = 1024 * 1024;
    // The largest body a request that keeps its body in memory takes unless told
    // otherwise; every caller sets a bound of its own.
    static constexpr qint64 defaultMaxBodySize = 64 * 1024 * 1024;
    // A request that fails the TLS check logs this, the host and why (the certificate
    // names another host, its issuer is unknown, it has expired), so that a
    // certificate problem can be told from a dead server. At most maxTlsReasons
    // reasons, in at most maxTlsReasonChars characters: the chain is the server's.
    static constexpr char tlsFailureText[] = "TLS check failed for";
    static constexpr int maxTlsReasons = 3;
    static constexpr int maxTlsReasonChars = 400;
    // Qt opens at most six connections to a host per access manager, and on a far link
    // six requests under way leave most of it idle (each waits a round trip before its
    // first byte). Bulk transfers (update files, chunk ranges) spread over this many
    // managers of their own, each with its six; the requests of the sign-in, the
    // manifests and the status records keep the first manager and never queue behind
    // a download.
    static constexpr int bulkLanes = 4;
    // Qt's connections to one host per access manager.
    static constexpr int connectionsPerLane = 6;

    explicit UrlReq(QObject *parent);
    // Aborts a running request without signalFinished().
    ~UrlReq() override;

    void get(const QUrl &url, bool closeConnection, const QByteArray &userAgent, int timeoutMs,
             bool reportProgress);
    // Before get(): the body goes to `sink` (not owned) as it arrives, and `body` stays
    // empty. Everything the answer carries is handed over, whatever its status: once the
    // request has ended, bodyKept() tells whether it counts as the body.
    void setBodySink(BodySink *sink);
    // Before get(): the request is one of many bulk transfers and goes out on a bulk lane
    // (bulkLanes): the first with a connection free, else the least busy.
    void setBulk(bool bulk);
    // Before get(): one more request header (a byte range, a validator), sent after
    // the common ones.
    void setRawHeader(const QByteArray &name, const QByteArray &value);

    // Before get() or post(): the request ends, however lively, this long after it
    // started (time the rate cap holds it back not counted). 0 (the default) sets no
    // such limit.
    void setOverallTimeout(int ms);
    // Before get(): from the answer's headers on, every window of `windowMs` must bring
    // at least bytesPerSecond * windowMs / 1000 bytes of the body, or the transfer
    // counts as stalled. Time while a full sink holds the transfer back is not counted:
    // the window starts afresh once reading goes on; nor is time the rate cap holds it
    // back: the window goes on where it stopped.
    void setMinimumRate(qint64 bytesPerSecond, int windowMs);
    // Before get(): once the answer's headers have arrived, a silence of `ms` (instead of
    // the time-out given to get()) ends the request as a time-out does. 0 (the default):
    // the same deadline throughout.
    void setAnswerSilence(int ms);
    // Before get() or post(): a body longer than this ends the request as soon as the
    // answer's Content-Length announces it or more than this has arrived, without
    // reading the rest. -1: no bound. A request that keeps its body in memory is
    // bounded by defaultMaxBodySize unless set; a streaming one by nothing but its sink.
    void setMaxBodySize(qint64 bytes);

    // Ends a running request at once, quietly: no signalFinished(), and nothing more
    // reaches the sink. For a receiver that has seen enough of the answer's headers.
    void cancel();

    // `url` is parsed as a URL. There is no progress reporting for POST.
    void post(const QString &url, const QByteArray &body, bool closeConnection, const QByteArray &userAgent,
              int timeoutMs);

    // The HTTP status of the answer when one arrived (200, 404, ...), even after a
    // time-out that cut its body; otherwise the negated QNetworkReply::NetworkError
    // (-5 after a time-out before any answer, -1 for a refused connection); 0 before
    // a request was started or when there is neither.
    int status() const;

    // After signalFinished(): the request ended in a way that keeps its body (see
    // `body`); false after a time-out, a broken transfer and the errors that drop it,
    // and for a streamed body that is not as long as its Content-Length said.
    bool bodyKept() const { return kept; }
    // After signalFinished(): the body was longer than setMaxBodySize() allows (by its
    // Content-Length or by what arrived), which is what ended the request.
    bool bodyOverBound() const { return overBound; }

    // AppInfo::userAgent(), for the callers that still take it from here.
    static QByteArray userAgent();

    // A header of the answer (empty when absent or before headersReceived()).
    QByteArray replyHeader(const QByteArray &name) const;

    // The calling thread's network access manager: made on first use in a thread
    // (no parent, kept until the thread ends), which also installs the user's proxy
    // as the application proxy.
    static QNetworkAccessManager *networkManager();

    // The answer's body once the request has ended with a success, a redirect, or an
    // HTTP error status that has no more specific meaning (400, 500, ...); empty after
    // any other error (404 included) and after a time-out.
    QByteArray body;

    // After signalFinished() of a request that keeps its body in memory and did not keep
    // it (bodyKept() false) although its answer had begun (status() > 0): the bytes of
    // the body that arrived, in order from its first, before the transfer broke off, fell
    // silent or ran out of time. Empty otherwise, and when the body went past its bound
    // (setMaxBodySize()): then nothing of it is handed over.
    const QByteArray &partialBody() const { return partial; }

signals:
    void signalFinished();
    // The answer's status line and headers have arrived; for a streaming request,
    // before the first byte of its body reaches the sink. At most once per request.
    void headersReceived();
    // Bytes received so far; GET started with reportProgress only, never 0.
    void downloadProgress(qint64 bytesReceived);

public slots:
    void slotTimeout();
    void slotFinished();
    void slotDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    // Streaming: hands what the network layer holds to the sink while it has room.
    // Otherwise: collects the body, and ends one that has grown past its bound.
    void slotReadyRead();
    void slotMetaDataChanged();

private:
    void start(QNetworkReply *newReply, int timeoutMs, bool reportProgress);
    // The thread's bulk lane for this request (counted as under way until it is
    // deleted), made like networkManager().
    QNetworkAccessManager *takeBulkLane();
    void leaveBulkLane();
    // What the network layer found wrong with the server's certificate, kept for
    // logTlsFailure().
    void noteCertificateProblems(const QList<QSslError> &errors);
    void logTlsFailure();
    // Ends the request for having passed a limit; reported as a time-out.
    void giveUp();
    // How much of `wanted` the rate cap lets this request read now; 0 after it has
    // queued the request for its next turn and stopped the clocks.
    qint64 capAllowance(qint64 wanted);
    void resumeAfterCap();
    void checkRate();
    void startRateWindow();
    // The silence deadline, the overall limit and the rate window: the request is over.
    void stopTimers();
    // The request ends without keeping its body: what arrived of it goes to `partial`.
    void keepPartial();
    qint64 bodyBound() const;
    void toSink(const QByteArray &data);
    static void setCommonHeaders(QNetworkRequest &request, bool closeConnection, const QByteArray &userAgent);

    // Owned by the thread's network manager; guarded, because that manager may go
    // first when the thread ends.
    QPointer<QNetworkReply> reply;
    bool done = false;
    bool kept = false;
    bool overBound = false; // the body went past its bound: nothing of it is handed over
    bool headersAnnounced = false;
    bool bulk = false;
    int bulkLane = 0; // the bulk lane this request counts against until it is deleted
    QList<QPair<QByteArray, QByteArray>> extraHeaders;
    QStringList certificateProblems;

    QTimer *deadline;
    QTimer *overall;
    int overallMs = 0;
    QTimer *rateWindow;
    int rateWindowMs = 0;
    qint64 minBytesPerSecond = 0;
    qint64 bytesAtWindowStart = 0;
    qint64 maxBodySize = -1;
    bool maxBodySizeSet = false;
    bool progressWanted = false;
    qint64 bytesSeen = 0;

    // The body of a request that keeps it, as far as it has arrived.
    QByteArray collected;
    QByteArray partial;
    int answerSilenceMs = 0;

    QPointer<BodySink> sink;
    // The sink is full: reading and the deadline wait for its roomMade().
    bool heldBack = false;
    qint64 bytesToSink = 0;

    // The rate cap holds the request back until its turn; what was left of the rate
    // window and the overall time when it did.
    bool capHeld = false;
    int rateWindowLeftMs = -1;
    int overallLeftMs = -1;
    // The answer is complete in the network layer but its last bytes still wait for the
    // cap: signalFinished() comes once they have been read.
    bool finishing = false;
};
