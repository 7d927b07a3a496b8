/*
 * Fetches published resources with GET requests and judges the answers by HTTP status, transport
 * error and length. `readWhole` and `readRange` look synchronous but spin a local event loop until
 * the reply finishes, so other events of the thread run meanwhile. `checkStreams` keeps up to
 * `jobs` requests in flight on the same thread and feeds the bytes to one StreamCheck per stream
 * as they arrive. In all three a single-shot timer, restarted by arriving data, aborts a silent
 * request.
 */
#include "HttpSource.h"

#include "Progress.h"
#include "Publisher.h"

#include "net/ContentRange.h"

#include <QDateTime>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

QNetworkRequest requestFor(const QUrl &url)
{
    QNetworkRequest request(url);
    // A redirect comes back with its own 3xx status, which `replyProblem` reports as an error.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("pelmora-publish verify"));
    return request;
}

// Why a finished reply is no answer to use, or an empty text.
QString replyProblem(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // `checkStreams` recognises an absent file by this text starting with "missing".
    if (status == 404)
        return QStringLiteral("missing (HTTP 404)");
    // Checked before the reply's error, which Qt also sets for 4xx and 5xx. A 206 counts as a
    // problem here too, so `readRange` judges that status itself.
    if (status != 0 && status != 200)
        return QStringLiteral("HTTP %1").arg(status);
    // A 200 can still end in an error, for instance when the connection drops within the body.
    if (reply->error() != QNetworkReply::NoError)
        return reply->errorString();
    if (status == 0)
        return QStringLiteral("no HTTP answer");
    return {};
}

// One stream on its way: the reply and the check it feeds.
struct Transfer {
    int index = 0;
    qint64 packedSize = 0; // the list's word: more is not read
    qint64 received = 0;
    std::unique_ptr<StreamCheck> check;
    // Released with deleteLater in `finished`, not by this struct.
    QNetworkReply *reply = nullptr;
    QTimer idle;
    // Set before an abort, since the reply itself would only say that it was cancelled.
    QString abortReason;
};

} // namespace

HttpSource::HttpSource(const QUrl &server) : server(server.toString()), network(new QNetworkAccessManager)
{
    // `address` and `describe` add their own slash.
    while (this->server.endsWith(QLatin1Char('/')))
        this->server.chop(1);
}

HttpSource::~HttpSource()
{
    delete network;
}

QUrl HttpSource::address(const QString &name) const
{
    // As a launcher builds it: the query keeps caches from answering with an old copy.
    return QUrl(server + QLatin1Char('/') + QLatin1String(Publisher::updateDirectory) + QLatin1Char('/') +
                    QString::fromLatin1(QUrl::toPercentEncoding(name, "/")) + QStringLiteral("?rnd=") +
                    QString::number(QDateTime::currentMSecsSinceEpoch()),
                QUrl::StrictMode);
}

QString HttpSource::describe(const QString &name) const
{
    return server + QLatin1Char('/') + QLatin1String(Publisher::updateDirectory) + QLatin1Char('/') +
           QString::fromLatin1(QUrl::toPercentEncoding(name, "/"));
}

bool HttpSource::readWhole(const QString &name, qint64 maxBytes, QByteArray &bytes, QString &problem)
{
    QNetworkReply *reply = network->get(requestFor(address(name)));
    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(idleTimeoutMs);
    QString aborted;
    // The loop is the context of these connections, so they end with this call; the reply outlives
    // it until deleteLater takes effect, and its signals must not reach the locals captured here.
    QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
        aborted = QStringLiteral("nothing received for %1 s").arg(idleTimeoutMs / 1000);
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        idle.start();
        bytes += reply->read(maxBytes + 1 - bytes.size());
        if (bytes.size() > maxBytes) {
            aborted = QStringLiteral("larger than %1 bytes").arg(maxBytes);
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    idle.start();
    loop.exec();
    // The reply may finish with bytes still buffered.
    if (aborted.isEmpty())
        bytes += reply->read(maxBytes + 1 - bytes.size());
    problem = !aborted.isEmpty() ? aborted : replyProblem(reply);
    if (problem.isEmpty() && bytes.size() > maxBytes)
        problem = QStringLiteral("larger than %1 bytes").arg(maxBytes);
    reply->deleteLater();
    return problem.isEmpty();
}

bool HttpSource::readRange(const QString &name, qint64 offset, qint64 length, QByteArray &bytes, qint64 &size,
                           QString &problem)
{
    QNetworkRequest request = requestFor(address(name));
    // Both ends are inclusive: offset 100 and length 50 ask for bytes=100-149.
    request.setRawHeader("Range", QByteArray("bytes=") + QByteArray::number(offset) + '-' +
                                      QByteArray::number(offset + length - 1));
    QNetworkReply *reply = network->get(request);
    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(idleTimeoutMs);
    QString aborted;
    bytes.clear();
    // Stays -1 when the total is not learned, as after a 416 or when a 200 answer is dropped at
    // the range's end.
    size = -1;
    qint64 skip = -1; // bytes before the range in the answer, once its status is known
    bool enough = false;
    QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
        aborted = QStringLiteral("nothing received for %1 s").arg(idleTimeoutMs / 1000);
        reply->abort();
    });
    // Runs when data arrives and, if the range is still incomplete, once more after the loop; the
    // first call that sees a usable status sets `skip`, later ones only take bytes.
    const auto take = [&] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (skip < 0) {
            // A server that ignores ranges answers with the whole resource, which is
            // read up to the range's end only.
            if (status == 206) {
                // The answer must start exactly at `offset`; it may stop early, as at the end of
                // the resource, but not run past the range.
                ContentRange range;
                if (!ContentRange::parse(reply->rawHeader("Content-Range"), &range) || range.first != offset ||
                    range.last >= offset + length ||
                    ContentRange::encoded(reply->rawHeader("Content-Encoding"))) {
                    aborted = QStringLiteral("answers the range %1-%2 with \"%3\"")
                                  .arg(offset)
                                  .arg(offset + length - 1)
                                  .arg(QString::fromLatin1(reply->rawHeader("Content-Range")));
                    reply->abort();
                    return;
                }
                size = range.total;
                skip = 0;
            } else if (status == 200) {
                skip = offset;
            } else {
                // The body of an error answer is dropped; the status is judged after the loop.
                reply->readAll();
                return;
            }
        }
        while (!enough && reply->bytesAvailable() > 0) {
            const QByteArray piece = reply->read(std::min<qint64>(reply->bytesAvailable(), 1 << 20));
            // When a 200 answers offset 100 and length 50, a first piece of 80 bytes is skipped
            // whole and leaves 20 to skip; a second of 100 bytes loses those 20 and gives the 50
            // wanted.
            const qint64 skipped = std::min<qint64>(skip, piece.size());
            skip -= skipped;
            bytes += piece.mid(int(skipped), int(length - bytes.size()));
            enough = bytes.size() >= length;
        }
        // This abort is a success: `aborted` stays empty, and `enough` keeps the reply's cancel
        // error from counting below.
        if (enough && !reply->isFinished())
            reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        idle.start();
        take();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    idle.start();
    loop.exec();
    if (aborted.isEmpty() && !enough)
        take();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    problem.clear();
    if (!aborted.isEmpty()) {
        problem = aborted;
    } else if (status == 416) {
        bytes.clear(); // the resource ends before the range
    } else if (status != 200 && status != 206) {
        problem = replyProblem(reply);
        if (problem.isEmpty())
            problem = QStringLiteral("HTTP %1").arg(status);
    } else if (!enough && reply->error() != QNetworkReply::NoError) {
        problem = reply->errorString();
    } else if (!enough && status == 206 && bytes.size() < size - offset) {
        // Fewer bytes than asked are fine only up to the resource's end: at offset 900 of 1000,
        // 100 bytes complete a range of 200, while 60 do not.
        problem = QStringLiteral("the answer to the range %1-%2 was cut short").arg(offset).arg(offset + length - 1);
    } else if (!enough && status == 200) {
        // The skipped bytes plus the kept ones: at offset 900 a body of 1000 gives 900 - 0 + 100,
        // and a body of 700 leaves 200 to skip and gives 900 - 200 + 0.
        size = offset - std::max<qint64>(skip, 0) + bytes.size(); // the whole of it has arrived
    }
    reply->deleteLater();
    return problem.isEmpty();
}

void HttpSource::checkStreams(const QVector<StreamRequest> &requests, int jobs, QVector<StreamFacts> &facts,
                              Progress &progress)
{
    facts = QVector<StreamFacts>(requests.size());
    QEventLoop loop;
    std::vector<std::unique_ptr<Transfer>> running;
    int next = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] { progress.tick(); });
    ticker.start(100);

    // Declared first because `finished` and `startMore` call each other.
    std::function<void()> startMore;
    auto finished = [&](Transfer *transfer) {
        QNetworkReply *reply = transfer->reply;
        const QString problem = transfer->abortReason.isEmpty() ? replyProblem(reply) : transfer->abortReason;
        if (problem.isEmpty()) {
            // Takes bytes still buffered at the end; the bound again lets in one byte too many, so
            // that an overlong stream is noticed.
            const QByteArray rest = reply->read(transfer->packedSize + 1 - transfer->received);
            transfer->check->feed(rest.constData(), rest.size());
            progress.addBytes(rest.size());
            transfer->received += rest.size();
        }
        StreamFacts &result = facts[transfer->index];
        // Replaces the whole entry, so `found` and `readError` are set after it.
        result = transfer->check->finish();
        if (problem.isEmpty() && transfer->received > transfer->packedSize) {
            result.readError = ServedSource::overlongProblem(transfer->packedSize);
        } else if (!problem.isEmpty()) {
            result.found = !problem.startsWith(QLatin1String("missing"));
            result.readError = problem;
        }
        progress.addFile();
        reply->deleteLater();
        // Destroys the transfer with its timer and check, so `transfer` must not be used from here
        // on; it also frees the place that `startMore` fills.
        running.erase(std::find_if(running.begin(), running.end(),
                                   [&](const std::unique_ptr<Transfer> &t) { return t.get() == transfer; }));
        startMore();
    };
    startMore = [&] {
        // With 5 requests and 2 jobs the first call starts 0 and 1; a finished one then makes room
        // for 2, and so on.
        while (next < requests.size() && int(running.size()) < jobs) {
            auto transfer = std::make_unique<Transfer>();
            // Stays valid while `running` grows or shrinks, as the vector moves only the owning
            // pointers.
            Transfer *t = transfer.get();
            t->index = next;
            t->packedSize = requests[next].packedSize;
            t->check = std::make_unique<StreamCheck>(requests[next].maxFileSize);
            t->reply = network->get(requestFor(address(requests[next].name)));
            t->idle.setSingleShot(true);
            t->idle.setInterval(idleTimeoutMs);
            QObject::connect(&t->idle, &QTimer::timeout, &loop, [t] {
                t->abortReason = QStringLiteral("nothing received for %1 s").arg(idleTimeoutMs / 1000);
                t->reply->abort();
            });
            QObject::connect(t->reply, &QNetworkReply::readyRead, &loop, [t, &progress] {
                t->idle.start();
                // Only the answer to use is checked; an error page is not a stream.
                const int status = t->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                const QByteArray piece = t->reply->read(t->packedSize + 1 - t->received);
                t->reply->readAll(); // past the bound: dropped, the request is ended below
                if (status == 200) {
                    t->check->feed(piece.constData(), piece.size());
                    progress.addBytes(piece.size());
                    t->received += piece.size();
                    if (t->received > t->packedSize) {
                        t->abortReason = ServedSource::overlongProblem(t->packedSize);
                        t->reply->abort();
                    }
                }
            });
            QObject::connect(t->reply, &QNetworkReply::finished, &loop, [t, &finished] { finished(t); });
            t->idle.start();
            running.push_back(std::move(transfer));
            ++next;
        }
        if (running.empty())
            loop.quit();
    };
    // With no requests nothing is started, and a quit before exec has no effect, so the loop is
    // entered only when something runs.
    startMore();
    if (!running.empty())
        loop.exec();
}
