#include "updater/RangeFetch.h"

#include "core/AppInfo.h"
#include "net/ContentRange.h"
#include "net/RequestLimits.h"
#include "net/UrlReq.h"

#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {

// A server's passing trouble, worth another try after a pause: a gateway or edge that
// could not reach its origin, a server busy or restarting, one that asks us to slow down.
bool passingTrouble(int status)
{
    return status <= 0 || status == 408 || status == 429 || status >= 500;
}

} // namespace

RangeFetch::RangeFetch(const QString &url, qint64 from, qint64 length, bool upToEnd, int timeoutMs, QObject *parent)
    : QObject(parent), url(url), from(from), length(length), upToEnd(upToEnd), timeoutMs(timeoutMs),
      retry(new QTimer(this))
{
    retry->setSingleShot(true);
    connect(retry, &QTimer::timeout, this, &RangeFetch::sendRequest);
}

RangeFetch::~RangeFetch()
{
    over = true;
    if (request) {
        request->cancel();
        request->deleteLater();
    }
}

int RangeFetch::resumeAllowance() const
{
    return minResumes + int(std::min<qint64>(length / resumeBytes, 1 << 20));
}

void RangeFetch::start()
{
    sendRequest();
}

void RangeFetch::sendRequest()
{
    if (over)
        return;
    const qint64 at = from + bytes.size();
    const qint64 rest = length - bytes.size();
    request = new UrlReq(this);
    request->setRawHeader("Range", "bytes=" + QByteArray::number(at) + '-' + QByteArray::number(at + rest - 1));
    request->setMaxBodySize(rest);
    request->setOverallTimeout(requestOverallMs);
    request->setBulk(true);
    request->setMinimumRate(RequestLimits::downloadMinimumBytesPerSecond, timeoutMs);
    request->setAnswerSilence(answerSilenceMs());
    connect(request, &UrlReq::signalFinished, this, [this, sent = request.data()] { answered(sent); });
    request->get(QUrl(url), false, AppInfo::userAgent(), timeoutMs, false);
}

void RangeFetch::answered(UrlReq *answer)
{
    answer->deleteLater();
    if (over)
        return;
    request = nullptr;
    lastStatus = answer->status();
    if (ContentRange::encoded(answer->replyHeader("Content-Encoding")))
        return done(false, QStringLiteral("an encoded answer"));
    const QByteArray &got = answer->bodyKept() ? answer->body : answer->partialBody();

    if (lastStatus == 200) {
        // A whole resource answers only a range from its start, and only when it is all
        // that was asked for: more would be another resource's bytes too.
        if (!bytes.isEmpty() || from != 0)
            return done(false, QStringLiteral("a whole answer to a part"));
        const QByteArray announced = answer->replyHeader("Content-Length");
        const bool whole = answer->bodyKept() && (announced.isEmpty() || announced.toLongLong() == got.size());
        if (!whole)
            return fruitless(); // cut: nothing of a whole answer can be told to be right
        if (got.size() == length || (upToEnd && got.size() < length)) {
            bytes = got;
            total = got.size();
            return done(true);
        }
        return done(false, QStringLiteral("a whole answer of another size"));
    }
    if (lastStatus != 206)
        return passingTrouble(lastStatus) ? fruitless() : done(false, QStringLiteral("no part"));

    ContentRange range;
    const qint64 at = from + bytes.size();
    const qint64 last = from + length - 1;
    if (!ContentRange::parse(answer->replyHeader("Content-Range"), &range) || range.first != at ||
        (total >= 0 && range.total != total))
        return done(false, QStringLiteral("another part"));
    if (range.last != last) {
        // Only a first read may end early, where the resource does; that end holds.
        if (!upToEnd || range.last > last || range.last < at)
            return done(false, QStringLiteral("another part"));
        length = range.last - from + 1;
    }
    upToEnd = false;
    total = range.total;
    if (got.size() > length - bytes.size())
        return done(false, QStringLiteral("more than the part"));
    bytes += got;
    if (bytes.size() == length)
        return done(true);
    if (got.isEmpty())
        return fruitless();
    // Cut or stalled part way: the rest at once, elsewhere.
    fruitlessInARow = 0;
    if (++resumes > resumeAllowance())
        return done(false, QStringLiteral("cut too often"));
    sendRequest();
}

void RangeFetch::fruitless()
{
    if (++fruitlessInARow >= maxFruitlessAttempts)
        return done(false, QStringLiteral("no answer"));
    const int delay = std::min(maxRetryDelayMs, firstRetryDelayMs << std::min(fruitlessInARow - 1, 16));
    retry->start(delay);
}

void RangeFetch::done(bool ok, const QString &reason)
{
    over = true;
    retry->stop();
    why = reason;
    if (!ok)
        bytes = QByteArray();
    // From the event loop, so that the receiver may delete the fetch.
    QMetaObject::invokeMethod(this, [this, ok] { emit finished(ok); }, Qt::QueuedConnection);
}
