#include "net/UrlReq.h"

#include "core/AppInfo.h"
#include "core/Log.h"
#include "net/BodySink.h"
#include "net/ProxyDetector.h"
#include "net/RateCap.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QThread>
#include <QThreadStorage>
#include <QTimer>

#include <algorithm>

namespace {

// The body of an HTTP error status is kept when the network layer files it under
// "unknown content" (299): a status without a more specific meaning, whose body the
// server means to be read. Qt 5 gives a few such statuses their own codes; they are
// still the ones to read, so the rule follows the statuses, not the newer codes.
bool isUnknownContent(QNetworkReply::NetworkError error, int httpStatus)
{
    if (error == QNetworkReply::UnknownContentError)
        return true;
    switch (httpStatus) {
    case 400: // ProtocolInvalidOperationError
    case 409: // ContentConflictError
    case 410: // ContentGoneError
    case 500: // InternalServerError
        return true;
    default:
        return false;
    }
}

int httpStatusOf(const QNetworkReply *reply)
{
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return code.isValid() ? code.toInt() : 0;
}

} // namespace

UrlReq::UrlReq(QObject *parent)
    : QObject(parent), deadline(new QTimer(this)), overall(new QTimer(this)), rateWindow(new QTimer(this))
{
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, &UrlReq::slotTimeout);
    overall->setSingleShot(true);
    connect(overall, &QTimer::timeout, this, &UrlReq::slotTimeout);
    rateWindow->setSingleShot(true);
    connect(rateWindow, &QTimer::timeout, this, &UrlReq::checkRate);
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &QObject::deleteLater);
}

UrlReq::~UrlReq()
{
    done = true;
    leaveBulkLane();
    if (reply) {
        // Whatever the reply still reports on its way out must not reach a half
        // destroyed request.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

QByteArray UrlReq::userAgent()
{
    return AppInfo::userAgent();
}

namespace {
// A thread's managers: the first for everything, the others only for bulk transfers.
// Each has a connection pool of its own.
struct ThreadManagers {
    ~ThreadManagers()
    {
        for (QNetworkAccessManager *manager : lanes)
            delete manager;
    }
    QNetworkAccessManager *lanes[1 + UrlReq::bulkLanes] = {};
    int underWay[1 + UrlReq::bulkLanes] = {}; // requests of each lane not yet deleted
};

// QThreadStorage deletes a thread's managers when the thread ends.
QThreadStorage<ThreadManagers *> &managers()
{
    static QThreadStorage<ThreadManagers *> storage;
    return storage;
}

// The main thread's would go only after the application object, while the manager's
// own network thread may still be delivering events to it; the application's post
// routines run first in its destructor, on the main thread.
void deleteMainThreadManager()
{
    managers().setLocalData(nullptr);
}
} // namespace

namespace {
ThreadManagers &threadManagers()
{
    QThreadStorage<ThreadManagers *> &storage = managers();
    if (!storage.hasLocalData() || !storage.localData()) {
        storage.setLocalData(new ThreadManagers);
        const QCoreApplication *application = QCoreApplication::instance();
        if (application && application->thread() == QThread::currentThread())
            qAddPostRoutine(deleteMainThreadManager);
        ProxyDetector::detectProxy();
    }
    return *storage.localData();
}

QNetworkAccessManager *lane(ThreadManagers &all, int index)
{
    if (!all.lanes[index])
        all.lanes[index] = new QNetworkAccessManager;
    return all.lanes[index];
}
} // namespace

QNetworkAccessManager *UrlReq::networkManager()
{
    return lane(threadManagers(), 0);
}

QNetworkAccessManager *UrlReq::takeBulkLane()
{
    // The first lane with a connection free, so that a few requests one after another
    // keep to the connections already open (a new one costs a round trip or two);
    // when all are busy the least loaded, whose pool queues the request until one of
    // its connections is free.
    ThreadManagers &all = threadManagers();
    int chosen = 1;
    for (int index = 1; index <= bulkLanes; ++index) {
        if (all.underWay[index] < connectionsPerLane) {
            chosen = index;
            break;
        }
        if (all.underWay[index] < all.underWay[chosen])
            chosen = index;
    }
    ++all.underWay[chosen];
    bulkLane = chosen;
    return lane(all, chosen);
}

void UrlReq::leaveBulkLane()
{
    if (bulkLane <= 0)
        return;
    // The thread's managers may be gone already at the end of the run.
    QThreadStorage<ThreadManagers *> &storage = managers();
    if (storage.hasLocalData() && storage.localData())
        --storage.localData()->underWay[bulkLane];
    bulkLane = 0;
}

void UrlReq::setBulk(bool isBulk)
{
    bulk = isBulk;
}

void UrlReq::setCommonHeaders(QNetworkRequest &request, bool closeConnection, const QByteArray &userAgent)
{
    // Caches between the launcher and the servers must never answer for them.
    request.setRawHeader("User-Agent", userAgent);
    request.setRawHeader("Cache-Control", "no-store, no-cache, must-revalidate");
    request.setRawHeader("Pragma", "no-cache");
    // Otherwise the network layer asks for compressed answers and inflates them before
    // any bound of ours sees a byte: a small hostile body would fill memory.
    request.setRawHeader("Accept-Encoding", "identity");
    if (closeConnection)
        request.setRawHeader("Connection", "close");
}

void UrlReq::setBodySink(BodySink *newSink)
{
    sink = newSink;
}

void UrlReq::setRawHeader(const QByteArray &name, const QByteArray &value)
{
    extraHeaders.append(qMakePair(name, value));
}

void UrlReq::setOverallTimeout(int ms)
{
    overallMs = std::max(ms, 0);
}

void UrlReq::setMinimumRate(qint64 bytesPerSecond, int windowMs)
{
    minBytesPerSecond = std::max<qint64>(bytesPerSecond, 0);
    rateWindowMs = std::max(windowMs, 1);
}

void UrlReq::setAnswerSilence(int ms)
{
    answerSilenceMs = std::max(ms, 0);
}

void UrlReq::setMaxBodySize(qint64 bytes)
{
    maxBodySize = bytes < 0 ? -1 : bytes;
    maxBodySizeSet = true;
}

qint64 UrlReq::bodyBound() const
{
    if (maxBodySizeSet)
        return maxBodySize;
    return sink ? -1 : defaultMaxBodySize;
}

void UrlReq::get(const QUrl &url, bool closeConnection, const QByteArray &userAgent, int timeoutMs,
                 bool reportProgress)
{
    QNetworkRequest request(url);
    setCommonHeaders(request, closeConnection, userAgent);
    for (const auto &header : qAsConst(extraHeaders))
        request.setRawHeader(header.first, header.second);
    start((bulk ? takeBulkLane() : networkManager())->get(request), timeoutMs, reportProgress);
}

void UrlReq::post(const QString &url, const QByteArray &body, bool closeConnection,
                  const QByteArray &userAgent, int timeoutMs)
{
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(postContentType));
    setCommonHeaders(request, closeConnection, userAgent);
    start(networkManager()->post(request, body), timeoutMs, false);
}

void UrlReq::start(QNetworkReply *newReply, int timeoutMs, bool reportProgress)
{
    reply = newReply;
    progressWanted = reportProgress;
    // Connected for every request, reported or not: progress is what moves the
    // deadline (see slotDownloadProgress).
    connect(reply, &QNetworkReply::downloadProgress, this, &UrlReq::slotDownloadProgress);
    connect(reply, &QNetworkReply::finished, this, &UrlReq::slotFinished);
    connect(reply, &QNetworkReply::metaDataChanged, this, &UrlReq::slotMetaDataChanged);
    connect(reply, &QNetworkReply::sslErrors, this, &UrlReq::noteCertificateProblems);
    // Every arrival is looked at: a streaming request hands it on, one that keeps its
    // body checks it against the bound (progress reports are too sparse for that).
    connect(reply, &QIODevice::readyRead, this, &UrlReq::slotReadyRead);
    // The network layer stops taking data from the connection once it holds this much
    // for us, so a full sink slows the server down instead of filling memory, and a
    // body kept in memory is taken out as it arrives (slotReadyRead) and ends at its
    // bound.
    // Under a rate cap it holds less, so that the server feels the cap sooner.
    const RateCap *cap = RateCap::current();
    const qint64 readBufferSize = cap ? cap->readBufferSize(streamReadBufferSize) : streamReadBufferSize;
    reply->setReadBufferSize(readBufferSize);
    // Qt passes the size on to its network thread only once the transfer has begun,
    // and a request with a body begins on the next turn of the event loop: for it the
    // size set above is lost. Without it an endless answer comes in as fast as the
    // line allows, and Qt, merging its arrivals while more are queued, may hold
    // readyRead back until the bound is far behind. Set again after that turn, it
    // holds for every request.
    QMetaObject::invokeMethod(
        reply, [target = reply, readBufferSize] { target->setReadBufferSize(readBufferSize); },
        Qt::QueuedConnection);
    if (sink)
        connect(sink, &BodySink::roomMade, this, &UrlReq::slotReadyRead);
    deadline->start(timeoutMs);
    if (overallMs > 0)
        overall->start(overallMs);
}

int UrlReq::status() const
{
    if (!reply)
        return 0;
    if (const int httpStatus = httpStatusOf(reply))
        return httpStatus;
    return -static_cast<int>(reply->error());
}

QByteArray UrlReq::replyHeader(const QByteArray &name) const
{
    return reply && headersAnnounced ? reply->rawHeader(name) : QByteArray();
}

void UrlReq::cancel()
{
    if (done)
        return;
    done = true;
    stopTimers();
    sink = nullptr;
    if (reply) {
        reply->disconnect(this);
        reply->abort();
    }
}

void UrlReq::stopTimers()
{
    deadline->stop();
    overall->stop();
    rateWindow->stop();
}

void UrlReq::slotMetaDataChanged()
{
    // Only an answer with a status line counts; a redirect's or a failed connection's
    // notice does not.
    if (headersAnnounced || done || !reply || httpStatusOf(reply) == 0)
        return;
    headersAnnounced = true;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (bodyBound() >= 0 && length.isValid() && length.toLongLong() > bodyBound()) {
        overBound = true;
        slotTimeout();
        return;
    }
    // From here on the request holds a connection, and the server is sending: a pause
    // now is a stall, not a wait for a connection or a slow first answer.
    if (answerSilenceMs > 0) {
        deadline->setInterval(answerSilenceMs);
        if (!heldBack)
            deadline->start();
    }
    startRateWindow();
    emit headersReceived();
}

void UrlReq::slotFinished()
{
    if (done)
        return;
    slotMetaDataChanged(); // an answer without a body may end before its headers were told
    if (done)
        return;
    if (!finishing && RateCap::current() && reply->bytesAvailable() > 0) {
        // The network layer has all of the answer, but its last bytes are paid for like
        // any others: slotReadyRead() comes back here once they are read. Nothing is
        // left for the clocks to watch.
        finishing = true;
        stopTimers();
        slotReadyRead();
        return;
    }
    done = true;
    stopTimers();
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::SslHandshakeFailedError)
        logTlsFailure();
    kept = error == QNetworkReply::NoError || isUnknownContent(error, httpStatusOf(reply));
    if (sink) {
        // The rest is at most what the network layer was allowed to hold.
        while (reply->bytesAvailable() > 0)
            toSink(reply->read(reply->bytesAvailable()));
        // The network layer takes a connection that closes early for the end of a body
        // of unknown length, even when the length was announced: a body cut short is
        // no body.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() != bytesToSink)
            kept = false;
    } else if (kept) {
        collected += reply->readAll();
        if (bodyBound() >= 0 && collected.size() > bodyBound()) {
            kept = false; // the last arrival went past the bound
            overBound = true;
        }
        else
            body = collected;
    } else {
        keepPartial();
    }
    collected = QByteArray();
    emit signalFinished();
}

void UrlReq::noteCertificateProblems(const QList<QSslError> &errors)
{
    // A chain can be long and every certificate in it can fail several checks: the
    // first few distinct reasons tell the story.
    for (const QSslError &error : errors) {
        if (certificateProblems.size() >= maxTlsReasons)
            break;
        const QString reason = error.errorString();
        if (!certificateProblems.contains(reason))
            certificateProblems << reason;
    }
}

void UrlReq::logTlsFailure()
{
    // The caller logs the failure by its code alone, which reads the same for a forged
    // certificate and for a server that breaks off the handshake.
    const QString reasons =
        certificateProblems.isEmpty() ? reply->errorString() : certificateProblems.join(QStringLiteral("; "));
    Log() << QStringLiteral("%1 %2: %3")
                 .arg(QLatin1String(tlsFailureText), reply->url().host(), reasons.left(maxTlsReasonChars));
}

void UrlReq::slotTimeout()
{
    if (done)
        return;
    done = true;
    stopTimers();
    keepPartial();
    collected = QByteArray();
    // Aborting makes the reply report finished() at once; `done` turns that away.
    if (reply && !reply->isFinished())
        reply->abort();
    emit signalFinished();
}

void UrlReq::keepPartial()
{
    if (sink || overBound || !reply || httpStatusOf(reply) == 0)
        return;
    collected += reply->readAll();
    // A body that went past its bound is not what was asked for: none of it counts.
    if (bodyBound() < 0 || collected.size() <= bodyBound())
        partial = collected;
}

void UrlReq::slotDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    Q_UNUSED(bytesTotal)
    if (bytesReceived == 0)
        return;
    if (!done && bodyBound() >= 0 && bytesReceived > bodyBound()) {
        overBound = true;
        slotTimeout();
        return;
    }
    // A fixed deadline would cut off a long download on a slow line while data is
    // still flowing. Every report of newly arrived data gives the transfer another
    // timeoutMs from now, so only a transfer that falls silent times out.
    if (!done && bytesReceived > bytesSeen) {
        bytesSeen = bytesReceived;
        if (!heldBack && !capHeld && !finishing)
            deadline->start();
    }
    if (progressWanted)
        emit downloadProgress(bytesReceived);
}

void UrlReq::toSink(const QByteArray &data)
{
    bytesToSink += data.size();
    sink->write(data);
}

void UrlReq::slotReadyRead()
{
    // The receiver decides what to do with the body from the headers, before the body.
    slotMetaDataChanged();
    if (done || !reply || capHeld)
        return;
    if (!sink) {
        while (reply->bytesAvailable() > 0) {
            const qint64 allowed = capAllowance(reply->bytesAvailable());
            if (allowed <= 0)
                return;
            collected += reply->read(allowed);
            if (bodyBound() >= 0 && collected.size() > bodyBound()) {
                overBound = true;
                slotTimeout();
                return;
            }
        }
    } else {
        while (reply->bytesAvailable() > 0) {
            // At its end the answer goes to the sink whatever its room, as it would
            // without a cap.
            const qint64 room = finishing ? reply->bytesAvailable() : sink->room();
            if (room <= 0) {
                if (!heldBack) {
                    heldBack = true;
                    deadline->stop();
                    rateWindow->stop();
                }
                return;
            }
            const qint64 allowed = capAllowance(std::min(room, reply->bytesAvailable()));
            if (allowed <= 0)
                return;
            toSink(reply->read(allowed));
            if (done)
                return;
        }
        if (heldBack) {
            // The server gets the whole time-out again from the moment we listen once more.
            heldBack = false;
            if (!finishing) {
                deadline->start();
                startRateWindow();
            }
        }
    }
    if (finishing)
        slotFinished();
}

qint64 UrlReq::capAllowance(qint64 wanted)
{
    RateCap *cap = RateCap::current();
    if (!cap)
        return wanted;
    const qint64 allowed = cap->take(this, wanted);
    if (allowed > 0)
        return allowed;
    capHeld = true;
    // The wait is ours, not the server's: its clocks stand still until our turn.
    if (!finishing) {
        deadline->stop();
        rateWindowLeftMs = rateWindow->isActive() ? rateWindow->remainingTime() : -1;
        rateWindow->stop();
        overallLeftMs = overall->isActive() ? overall->remainingTime() : -1;
        overall->stop();
    }
    cap->wait(this, [this] { resumeAfterCap(); });
    return 0;
}

void UrlReq::resumeAfterCap()
{
    capHeld = false;
    if (done)
        return;
    if (!finishing) {
        if (overallLeftMs >= 0)
            overall->start(std::max(overallLeftMs, 1));
        // A full sink stopped these clocks first; it restarts them when it has room.
        if (!heldBack) {
            deadline->start();
            if (rateWindowLeftMs >= 0)
                rateWindow->start(std::max(rateWindowLeftMs, 1));
        }
    }
    rateWindowLeftMs = -1;
    overallLeftMs = -1;
    slotReadyRead();
}

void UrlReq::startRateWindow()
{
    if (done || minBytesPerSecond <= 0 || !headersAnnounced || heldBack)
        return;
    bytesAtWindowStart = bytesSeen;
    rateWindow->start(rateWindowMs);
}

void UrlReq::checkRate()
{
    if (done)
        return;
    // A trickle keeps the silence deadline away for ever; what counts is how much a
    // whole window brought.
    const qint64 wanted = minBytesPerSecond * rateWindowMs / 1000;
    if (bytesSeen - bytesAtWindowStart < std::max<qint64>(wanted, 1)) {
        slotTimeout();
        return;
    }
    startRateWindow();
}
