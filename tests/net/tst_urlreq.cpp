#include "net/UrlReq.h"

#include "net/BodySink.h"
#include "support/HttpTestServer.h"
#include "support/LogFile.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSet>
#include <QSignalSpy>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

using Response = HttpTestServer::Response;

namespace {

// Generous: only keeps a broken case from hanging the suite.
constexpr int hangGuardMs = 10000;
// For requests expected to be answered at once.
constexpr int roomyTimeoutMs = 5000;

QByteArray bigBody(int size)
{
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return body;
}

// A port where nothing listens (the system just gave it out and it was closed again).
quint16 deadPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Holds what it is given up to its bound and lets the test take it away; says when it
// has room again after it had none.
class HeldSink : public BodySink {
public:
    explicit HeldSink(qint64 bound) : bound(bound) {}

    qint64 room() override
    {
        if (held.size() < bound)
            return bound - held.size();
        ++timesFull;
        roomWanted = true;
        return 0;
    }

    void write(const QByteArray &data) override
    {
        held += data;
        largestHeld = std::max<qint64>(largestHeld, held.size());
    }

    void take(int bytes)
    {
        taken += held.left(bytes);
        held.remove(0, bytes);
        if (roomWanted && held.size() < bound) {
            roomWanted = false;
            emit roomMade();
        }
    }

    const qint64 bound;
    QByteArray held;
    QByteArray taken;
    qint64 largestHeld = 0;
    int timesFull = 0;
    bool roomWanted = false;
};

// A TLS server on loopback that shows one certificate and answers nothing: the
// client's check of that certificate is what is under test.
class TlsTestServer : public QTcpServer {
public:
    TlsTestServer(const QByteArray &certificateChain, const QByteArray &key)
        : chain(QSslCertificate::fromData(certificateChain)), privateKey(key, QSsl::Rsa)
    {
        listen(QHostAddress::LocalHost, 0);
    }

    bool ready() const { return isListening() && !chain.isEmpty() && !privateKey.isNull(); }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificateChain(chain);
        socket->setPrivateKey(privateKey);
        socket->startServerEncryption();
    }

private:
    const QList<QSslCertificate> chain;
    const QSslKey privateKey;
};

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestUrlReq : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<HttpTestServer> server;

    // Starts a GET and waits for its end; the spy stays connected for later checks.
    static void getAndWait(UrlReq &request, QSignalSpy &finished, const QUrl &url, int timeoutMs,
                           bool reportProgress = false, bool closeConnection = false)
    {
        request.get(url, closeConnection, UrlReq::userAgent(), timeoutMs, reportProgress);
        QVERIFY(finished.wait(hangGuardMs));
    }

private slots:
    void initTestCase()
    {
        // A proxy from the environment would carry these loopback requests elsewhere.
        for (const char *name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
            qunsetenv(name);
    }

    void init()
    {
        server = std::make_unique<HttpTestServer>();
        QVERIFY(server->isListening());
    }

    void cleanup() { server.reset(); }

    void userAgentNamesTheLauncherVersion()
    {
        QCOMPARE(UrlReq::userAgent(), QByteArray("Orvane/1.0.8 (c1305)"));
    }

    void statusIsZeroBeforeAnyRequest()
    {
        UrlReq request(nullptr);
        QCOMPARE(request.status(), 0);
        QVERIFY(request.body.isEmpty());
    }

    void oneEndInEveryOutcome_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<Response>("response");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QByteArray>("expectedBody");
        // The network layer sends a request again on a new connection when the server
        // hung up before answering; how often is its business.
        QTest::addColumn<bool>("mayBeRetried");

        const QByteArray text = "the answer body";
        const int roomy = roomyTimeoutMs;
        QTest::newRow("200 keeps the body") << false << Response::ok(text) << roomy << 200 << text << false;
        QTest::newRow("200 with an empty body")
            << false << Response::ok({}) << roomy << 200 << QByteArray() << false;
        QTest::newRow("404 drops the body")
            << false << Response::withStatus(404, "no such file") << roomy << 404 << QByteArray() << false;
        QTest::newRow("400 keeps the body") << false << Response::withStatus(400, "bad request text") << roomy
                                            << 400 << QByteArray("bad request text") << false;
        QTest::newRow("500 keeps the body") << false << Response::withStatus(500, "server trouble") << roomy
                                            << 500 << QByteArray("server trouble") << false;
        QTest::newRow("402 (unknown content) keeps the body")
            << false << Response::withStatus(402, "pay") << roomy << 402 << QByteArray("pay") << false;
        QTest::newRow("403 drops the body")
            << false << Response::withStatus(403, "forbidden text") << roomy << 403 << QByteArray() << false;
        QTest::newRow("503 drops the body")
            << false << Response::withStatus(503, "busy") << roomy << 503 << QByteArray() << false;
        const Response redirect = Response::withStatus(302, "moved").addHeader("Location", "/elsewhere");
        QTest::newRow("redirect is not followed")
            << false << redirect << roomy << 302 << QByteArray("moved") << false;
        QTest::newRow("no answer times out")
            << false << Response::stall() << 300 << -int(QNetworkReply::OperationCanceledError)
            << QByteArray() << false;
        QTest::newRow("hang-up without an answer")
            << false << Response::hangUpWithoutAnswer() << roomy << -int(QNetworkReply::RemoteHostClosedError)
            << QByteArray() << true;
        QTest::newRow("hang-up after the headers")
            << false << Response::hangUpAfter(text, 0) << roomy << 200 << QByteArray() << false;
        QTest::newRow("hang-up inside the body")
            << false << Response::hangUpAfter(bigBody(4096), 1000) << roomy << 200 << QByteArray() << false;
        QTest::newRow("connection refused")
            << true << Response() << roomy << -int(QNetworkReply::ConnectionRefusedError) << QByteArray()
            << false;
    }

    void oneEndInEveryOutcome()
    {
        QFETCH(bool, refused);
        QFETCH(Response, response);
        QFETCH(int, timeoutMs);
        QFETCH(int, expectedStatus);
        QFETCH(QByteArray, expectedBody);
        QFETCH(bool, mayBeRetried);

        server->route("/file", response);
        QUrl url = server->url("/file");
        if (refused)
            url.setPort(deadPort());

        UrlReq request(nullptr);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        getAndWait(request, finished, url, timeoutMs);
        QCOMPARE(request.status(), expectedStatus);
        QCOMPARE(request.body, expectedBody);

        // Nothing that comes later (the aborted reply's own end, the time-out, a
        // repeated notification) ends the request a second time or changes its result.
        QTest::qWait(100);
        QMetaObject::invokeMethod(&request, "slotFinished");
        QMetaObject::invokeMethod(&request, "slotTimeout");
        QCOMPARE(finished.count(), 1);
        QCOMPARE(request.status(), expectedStatus);
        QCOMPARE(request.body, expectedBody);
        if (refused)
            QCOMPARE(server->requests().size(), 0);
        else if (mayBeRetried)
            QVERIFY(!server->requests().isEmpty());
        else
            QCOMPARE(server->requests().size(), 1);
    }

    void postReachesTheServerAndReadsTheAnswer_data()
    {
        QTest::addColumn<Response>("response");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QByteArray>("expectedBody");
        QTest::newRow("200") << Response::ok("VLX01abcdef") << 200 << QByteArray("VLX01abcdef");
        QTest::newRow("500") << Response::withStatus(500, "oops") << 500 << QByteArray("oops");
        QTest::newRow("404") << Response::withStatus(404, "gone") << 404 << QByteArray();
    }

    void postReachesTheServerAndReadsTheAnswer()
    {
        QFETCH(Response, response);
        QFETCH(int, expectedStatus);
        QFETCH(QByteArray, expectedBody);
        server->route("/auth", response);

        // Every byte value, so nothing on the way may treat the body as text.
        QByteArray sent;
        for (int i = 0; i < 512; ++i)
            sent.append(static_cast<char>(i));
        UrlReq request(nullptr);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        request.post(server->url("/auth?x=1").toString(), sent, true, UrlReq::userAgent(), roomyTimeoutMs);
        QVERIFY(finished.wait(hangGuardMs));
        QCOMPARE(request.status(), expectedStatus);
        QCOMPARE(request.body, expectedBody);

        QCOMPARE(server->requests().size(), 1);
        const HttpTestServer::Request &arrived = server->requests().first();
        QCOMPARE(arrived.method, QByteArray("POST"));
        QCOMPARE(arrived.target, QByteArray("/auth?x=1"));
        QCOMPARE(arrived.body, sent);
        QCOMPARE(arrived.header("Content-Type"), QByteArray("application/octet-stream"));
        QCOMPARE(arrived.header("Content-Length"), QByteArray::number(sent.size()));
    }

    void headersReachTheServerInOrder_data()
    {
        QTest::addColumn<bool>("post");
        QTest::addColumn<bool>("closeConnection");
        QTest::newRow("GET, connection kept") << false << false;
        QTest::newRow("GET, connection closed") << false << true;
        QTest::newRow("POST, connection kept") << true << false;
        QTest::newRow("POST, connection closed") << true << true;
    }

    void headersReachTheServerInOrder()
    {
        QFETCH(bool, post);
        QFETCH(bool, closeConnection);
        server->route("/h", Response::ok("x"));

        UrlReq request(nullptr);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        if (post)
            request.post(server->url("/h").toString(), "body", closeConnection, UrlReq::userAgent(),
                         roomyTimeoutMs);
        else
            request.get(server->url("/h"), closeConnection, UrlReq::userAgent(), roomyTimeoutMs, false);
        QVERIFY(finished.wait(hangGuardMs));
        QCOMPARE(request.status(), 200);

        QCOMPARE(server->requests().size(), 1);
        const HttpTestServer::Request &arrived = server->requests().first();
        QCOMPARE(arrived.method, post ? QByteArray("POST") : QByteArray("GET"));
        QCOMPARE(arrived.header("User-Agent"), QByteArray("Orvane/1.0.8 (c1305)"));
        QCOMPARE(arrived.header("Cache-Control"), QByteArray("no-store, no-cache, must-revalidate"));
        QCOMPARE(arrived.header("Pragma"), QByteArray("no-cache"));
        QVERIFY(arrived.headerIndex("User-Agent") < arrived.headerIndex("Cache-Control"));
        QVERIFY(arrived.headerIndex("Cache-Control") < arrived.headerIndex("Pragma"));
        if (closeConnection) {
            QCOMPARE(arrived.header("Connection"), QByteArray("close"));
            QVERIFY(arrived.headerIndex("Pragma") < arrived.headerIndex("Connection"));
        } else {
            QVERIFY(!arrived.header("Connection").toLower().contains("close"));
        }
        if (post) {
            QCOMPARE(arrived.header("Content-Type"), QByteArray("application/octet-stream"));
            QVERIFY(arrived.headerIndex("Content-Type") < arrived.headerIndex("User-Agent"));
            QCOMPARE(arrived.body, QByteArray("body"));
        } else {
            QCOMPARE(arrived.headerIndex("Content-Type"), -1);
        }
    }

    // Compressed answers are not asked for, and one sent anyway stays as it came: the
    // body bound holds for what arrives, not for what it would inflate to.
    void compressedAnswersAreNotInflated()
    {
        const QByteArray deflated = qCompress(QByteArray(32 * 1024 * 1024, 0)).mid(4);
        QVERIFY(deflated.size() < 64 * 1024);
        server->route("/z", Response::ok(deflated).addHeader("Content-Encoding", "deflate"));
        UrlReq request(nullptr);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        request.setMaxBodySize(1024 * 1024);
        request.get(server->url("/z"), false, UrlReq::userAgent(), roomyTimeoutMs, false);
        QVERIFY(finished.wait(hangGuardMs));
        QCOMPARE(server->requests().first().header("Accept-Encoding"), QByteArray("identity"));
        QCOMPARE(request.status(), 200);
        QCOMPARE(request.body, deflated);
    }

    void givenUserAgentIsSent()
    {
        server->route("/ua", Response::ok("x"));
        UrlReq request(nullptr);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        request.get(server->url("/ua"), false, "Probe/2.0", roomyTimeoutMs, false);
        QVERIFY(finished.wait(hangGuardMs));
        QCOMPARE(server->requests().first().header("User-Agent"), QByteArray("Probe/2.0"));
    }

    void flowingDownloadOutlivesTheTimeOut_data()
    {
        QTest::addColumn<bool>("reportProgress");
        QTest::newRow("progress reported") << true;
        QTest::newRow("progress not reported") << false;
    }

    // 384 KiB in 12 pieces 100 ms apart take well over the 500 ms time-out, yet data
    // never stops for long: the download must complete.
    void flowingDownloadOutlivesTheTimeOut()
    {
        QFETCH(bool, reportProgress);
        const int chunk = 32 * 1024;
        const QByteArray payload = bigBody(12 * chunk);
        server->route("/big.bz2", Response::drip(payload, chunk, 100));

        UrlReq request(nullptr);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        QSignalSpy progress(&request, &UrlReq::downloadProgress);
        getAndWait(request, finished, server->url("/big.bz2"), 500, reportProgress);
        QCOMPARE(request.status(), 200);
        QCOMPARE(request.body.size(), payload.size());
        QVERIFY(request.body == payload);
        QCOMPARE(finished.count(), 1);

        if (!reportProgress) {
            QCOMPARE(progress.count(), 0);
            return;
        }
        // Several reports while the pieces came in, growing, none of them 0, the last
        // one the whole body.
        QVERIFY2(progress.count() >= 3, qPrintable(QString::number(progress.count())));
        qint64 previous = 0;
        for (const QList<QVariant> &report : progress) {
            const qint64 received = report.first().toLongLong();
            QVERIFY(received > 0);
            QVERIFY(received >= previous);
            previous = received;
        }
        QCOMPARE(previous, qint64(payload.size()));
    }

    // The answer starts, then falls silent with the connection open: the time-out
    // still ends it. The status line had arrived, so status() is its code.
    void stalledTransferStillTimesOut()
    {
        const int chunk = 16 * 1024;
        server->route("/big.bz2", Response::dripThenStall(bigBody(20 * chunk), chunk, 50, 3 * chunk));

        UrlReq request(nullptr);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        QSignalSpy progress(&request, &UrlReq::downloadProgress);
        getAndWait(request, finished, server->url("/big.bz2"), 400, true);
        QCOMPARE(request.status(), 200);
        QVERIFY(request.body.isEmpty());
        QVERIFY(progress.count() > 0);
        QVERIFY(progress.last().first().toLongLong() <= 3 * chunk);
        QTest::qWait(100);
        QCOMPARE(finished.count(), 1);
        // The aborted request lets go of its connection.
        QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, hangGuardMs);
    }

    // A streamed body passes through a small, slowly emptied sink whole and in order;
    // `body` stays empty.
    void streamedBodyArrivesWhole()
    {
        const QByteArray payload = bigBody(8 * 1024 * 1024);
        server->route("/big.bz2", Response::ok(payload));
        HeldSink sink(256 * 1024);
        QTimer drain;
        connect(&drain, &QTimer::timeout, &sink, [&sink] { sink.take(64 * 1024); });
        drain.start(1);

        UrlReq request(nullptr);
        request.setBodySink(&sink);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        getAndWait(request, finished, server->url("/big.bz2"), roomyTimeoutMs, true);
        drain.stop();
        sink.take(sink.held.size());
        QCOMPARE(request.status(), 200);
        QVERIFY(request.bodyKept());
        QVERIFY(request.body.isEmpty());
        QCOMPARE(sink.taken.size(), payload.size());
        QVERIFY(sink.taken == payload);
        QVERIFY(sink.timesFull > 0);
        // Beyond its bound only by what the network layer held at the end: its read
        // buffer, and about as much again on its way between the layer's threads.
        QVERIFY2(sink.largestHeld <= sink.bound + 3 * UrlReq::streamReadBufferSize,
                 qPrintable(QString::number(sink.largestHeld)));
        QCOMPARE(finished.count(), 1);
    }

    // A full sink holds the transfer back: the network layer stops reading, so the
    // server cannot hand over the rest; and the deadline, which measures the server's
    // silence, waits for as long as it takes. The server here is a bare socket, whose
    // unsent bytes show how much the launcher declined to take. A request with a body
    // starts a turn of the event loop later than one without, and is held back as well.
    void fullSinkHoldsTheTransferBack_data()
    {
        QTest::addColumn<bool>("post");
        QTest::newRow("GET") << false;
        QTest::newRow("POST") << true;
    }

    void fullSinkHoldsTheTransferBack()
    {
        QFETCH(bool, post);
        const QByteArray question = "question";
        const QByteArray payload = bigBody(32 * 1024 * 1024);
        QTcpServer bare;
        QVERIFY(bare.listen(QHostAddress::LocalHost, 0));
        QTcpSocket *peer = nullptr;
        QByteArray requestText;
        connect(&bare, &QTcpServer::newConnection, this, [&] {
            peer = bare.nextPendingConnection();
            connect(peer, &QTcpSocket::readyRead, this, [&] {
                requestText += peer->readAll();
                if (requestText.endsWith(post ? "\r\n\r\n" + question : QByteArray("\r\n\r\n")))
                    peer->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(payload.size()) +
                                "\r\n\r\n" + payload);
            });
        });

        HeldSink sink(256 * 1024);
        UrlReq request(nullptr);
        request.setBodySink(&sink);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        const QString url = QStringLiteral("http://127.0.0.1:%1/big.bz2").arg(bare.serverPort());
        if (post)
            request.post(url, question, false, UrlReq::userAgent(), 1000);
        else
            request.get(QUrl(url), false, UrlReq::userAgent(), 1000, true);

        // Several time-outs long. The time-out is generous so that a machine busy with
        // other tests does not trip it while the sink is drained.
        QTest::qWait(3500);
        QCOMPARE(finished.count(), 0);
        QVERIFY(peer);
        QVERIFY(sink.timesFull > 0);
        QCOMPARE(sink.held.size(), int(sink.bound));
        // Without backpressure a loopback transfer of this size is over in a blink; with
        // it, only the connection's own buffers (a few MiB) are filled besides the sink.
        QVERIFY2(peer->bytesToWrite() > payload.size() / 2,
                 qPrintable(QString::number(peer->bytesToWrite())));

        QTimer drain;
        connect(&drain, &QTimer::timeout, &sink, [&sink] { sink.take(256 * 1024); });
        drain.start(1);
        QVERIFY(finished.wait(hangGuardMs));
        drain.stop();
        sink.take(sink.held.size());
        QCOMPARE(request.status(), 200);
        QVERIFY(request.bodyKept());
        QVERIFY(sink.taken == payload);
    }

    // The server falls silent part way: the deadline ends the request, also when the
    // sink had been full for longer than the time-out before.
    void silentServerStillTimesOutWhenStreaming_data()
    {
        QTest::addColumn<int>("fullForMs");
        QTest::newRow("sink never full") << 0;
        QTest::newRow("sink full for a while first") << 1000;
    }

    void silentServerStillTimesOutWhenStreaming()
    {
        QFETCH(int, fullForMs);
        const int chunk = 64 * 1024;
        server->route("/big.bz2", Response::dripThenStall(bigBody(40 * chunk), chunk, 20, 8 * chunk));
        HeldSink sink(fullForMs > 0 ? chunk : 64 * chunk);
        UrlReq request(nullptr);
        request.setBodySink(&sink);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        request.get(server->url("/big.bz2"), false, UrlReq::userAgent(), 300, false);
        if (fullForMs > 0) {
            QTest::qWait(fullForMs);
            QCOMPARE(finished.count(), 0);
            QVERIFY(sink.timesFull > 0);
            QTimer drain;
            connect(&drain, &QTimer::timeout, &sink, [&sink] { sink.take(chunk); });
            drain.start(5);
            QVERIFY(finished.wait(hangGuardMs));
        } else {
            QVERIFY(finished.wait(hangGuardMs));
        }
        QCOMPARE(request.status(), 200);
        QVERIFY(!request.bodyKept());
        QVERIFY(sink.held.size() + sink.taken.size() <= 8 * chunk);
        QTest::qWait(100);
        QCOMPARE(finished.count(), 1);
    }

    // What a request may cost is bounded whatever the server does: a trickle that keeps
    // the silence deadline away, an answer slower than the minimum rate, a body bigger
    // than the bound, announced or not. Each ends the request like a time-out, soon,
    // and without taking in the rest of an oversized body.
    void limitsEndTheRequestLikeATimeOut_data()
    {
        QTest::addColumn<Response>("response");
        QTest::addColumn<bool>("post");
        QTest::addColumn<int>("silenceMs");
        QTest::addColumn<int>("overallMs");
        QTest::addColumn<int>("bytesPerSecond");
        QTest::addColumn<qint64>("maxBody"); // -2: left at the default
        QTest::addColumn<int>("expectedStatus");

        const qint64 mib = 1024 * 1024;
        const qint64 gib = 1024 * mib;
        // One byte every 50 ms never leaves the 400 ms silence deadline a chance.
        const Response trickle = Response::drip(bigBody(1000), 1, 50);
        const int canceled = -int(QNetworkReply::OperationCanceledError);
        QTest::newRow("trickle past the overall limit")
            << trickle << false << 400 << 1000 << 0 << qint64(-1) << 200;
        QTest::newRow("trickled POST answer past the overall limit")
            << trickle << true << 400 << 1000 << 0 << qint64(-1) << 200;
        // The silence deadline alone would wait for much longer.
        QTest::newRow("no answer within the overall limit")
            << Response::stall() << false << 20000 << 500 << 0 << qint64(-1) << canceled;
        QTest::newRow("trickle below the minimum rate")
            << trickle << false << 400 << 0 << 1000 << qint64(-1) << 200;
        QTest::newRow("announced body over the bound")
            << Response::flood(gib) << false << 20000 << 0 << 0 << mib << 200;
        QTest::newRow("unannounced body over the bound")
            << Response::flood(gib, false) << false << 20000 << 0 << 0 << mib << 200;
        QTest::newRow("POST answer over the bound")
            << Response::flood(gib, false) << true << 20000 << 0 << 0 << mib << 200;
        QTest::newRow("body in memory bounded by default")
            << Response::flood(gib, false) << false << 20000 << 0 << 0 << qint64(-2) << 200;
    }

    void limitsEndTheRequestLikeATimeOut()
    {
        QFETCH(Response, response);
        QFETCH(bool, post);
        QFETCH(int, silenceMs);
        QFETCH(int, overallMs);
        QFETCH(int, bytesPerSecond);
        QFETCH(qint64, maxBody);
        QFETCH(int, expectedStatus);
        server->route("/limited", response);

        UrlReq request(nullptr);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        request.setOverallTimeout(overallMs);
        request.setMinimumRate(bytesPerSecond, 400);
        if (maxBody != -2)
            request.setMaxBodySize(maxBody);
        QElapsedTimer clock;
        clock.start();
        if (post)
            request.post(server->url("/limited").toString(), "question", false, UrlReq::userAgent(), silenceMs);
        else
            request.get(server->url("/limited"), false, UrlReq::userAgent(), silenceMs, true);
        // The slow rows would take 50 s to the end, the big ones longer, and the
        // silence deadline alone (20 s) would not end them yet: the limit cuts them short.
        // (Taking in the 64 MiB of the default bound takes seconds in a sanitizer build.)
        QVERIFY(finished.wait(2 * hangGuardMs));
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(request.status(), expectedStatus);
        QVERIFY(request.body.isEmpty());
        QVERIFY(!request.bodyKept());

        // The server was stopped long before its body's end: what went out beyond the
        // bound is what socket buffers and the server's own write buffer hold (more on
        // a loaded machine, where the server runs ahead of the launcher), not the gigabyte.
        const qint64 bound = maxBody == -2 ? UrlReq::defaultMaxBodySize : std::max<qint64>(maxBody, 0);
        QVERIFY2(server->bodyBytesSent() < bound + 128 * 1024 * 1024,
                 qPrintable(QString::number(server->bodyBytesSent())));
        QTest::qWait(100);
        QCOMPARE(finished.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, hangGuardMs);
    }

    // The limits leave honest answers alone: a body of exactly the bound, whether its
    // length is announced or not, and a transfer that keeps above the minimum rate for
    // many windows, also one held back by a full sink for longer than a window.
    void answersWithinTheLimitsArriveWhole_data()
    {
        QTest::addColumn<Response>("response");
        QTest::addColumn<qint64>("maxBody");
        QTest::addColumn<int>("bytesPerSecond");
        QTest::addColumn<int>("sinkFullForMs"); // -1: no sink

        const QByteArray exact = bigBody(256 * 1024);
        QTest::newRow("announced body of exactly the bound")
            << Response::ok(exact) << qint64(exact.size()) << 0 << -1;
        Response unannounced = Response::ok(exact);
        unannounced.lengthAnnounced = false;
        QTest::newRow("unannounced body of exactly the bound") << unannounced << qint64(exact.size()) << 0 << -1;
        // 4 KiB every 50 ms (80 KiB/s) for 3 s, against at least 8 KiB/s.
        const Response steady = Response::drip(bigBody(240 * 1024), 4096, 50);
        QTest::newRow("steady transfer above the minimum rate") << steady << qint64(-1) << 8192 << -1;
        QTest::newRow("streamed transfer held back by its sink") << steady << qint64(-1) << 8192 << 1500;
    }

    void answersWithinTheLimitsArriveWhole()
    {
        QFETCH(Response, response);
        QFETCH(qint64, maxBody);
        QFETCH(int, bytesPerSecond);
        QFETCH(int, sinkFullForMs);
        server->route("/fine", response);

        HeldSink sink(16 * 1024);
        UrlReq request(nullptr);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        request.setMaxBodySize(maxBody);
        request.setMinimumRate(bytesPerSecond, 400);
        request.setOverallTimeout(30000);
        if (sinkFullForMs >= 0)
            request.setBodySink(&sink);
        request.get(server->url("/fine"), false, UrlReq::userAgent(), 400, true);
        if (sinkFullForMs >= 0) {
            QTest::qWait(sinkFullForMs);
            QCOMPARE(finished.count(), 0);
            QVERIFY(sink.timesFull > 0);
        }
        QTimer drain;
        connect(&drain, &QTimer::timeout, &sink, [&sink] { sink.take(16 * 1024); });
        drain.start(5);
        QVERIFY(finished.wait(hangGuardMs));
        drain.stop();
        sink.take(sink.held.size());
        QCOMPARE(request.status(), 200);
        QVERIFY(request.bodyKept());
        const QByteArray arrived = sinkFullForMs >= 0 ? sink.taken : request.body;
        QCOMPARE(arrived.size(), response.body.size());
        QVERIFY(arrived == response.body);
    }

    void deletedRequestNeverSignals_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("deleted directly") << 0;
        QTest::newRow("deleted with its parent") << 1;
        QTest::newRow("deleteLater") << 2;
    }

    void deletedRequestNeverSignals()
    {
        QFETCH(int, how);
        server->route("/slow", Response::stall());
        auto *parent = new QObject;
        auto *request = new UrlReq(parent);
        QPointer<UrlReq> guard(request);
        QSignalSpy finished(request, &UrlReq::signalFinished);
        request->get(server->url("/slow"), false, UrlReq::userAgent(), 300, false);
        QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), 1, hangGuardMs);

        if (how == 0)
            delete request;
        else if (how == 1)
            delete parent;
        else
            request->deleteLater();
        // Past the request's time-out: a surviving timer or reply would signal by now.
        QTest::qWait(600);
        QVERIFY(guard.isNull());
        QCOMPARE(finished.count(), 0);
        // The request's connection was given up, not left to linger.
        QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, hangGuardMs);
        if (how != 1)
            delete parent;
    }

    // Six connections to a host per manager leave a far link idle between answers;
    // bulk transfers spread over lanes of their own, while the other requests keep one.
    void bulkTransfersOpenMoreConnections_data()
    {
        QTest::addColumn<bool>("bulk");
        QTest::addColumn<int>("connections");
        QTest::newRow("bulk") << true << 6 * UrlReq::bulkLanes;
        QTest::newRow("other") << false << 6;
    }

    void bulkTransfersOpenMoreConnections()
    {
        QFETCH(bool, bulk);
        QFETCH(int, connections);
        server->route("/held", Response::stall());
        QObject parent;
        const int requests = 6 * UrlReq::bulkLanes + 4;
        for (int i = 0; i < requests; ++i) {
            auto *request = new UrlReq(&parent);
            request->setBulk(bulk);
            request->get(server->url("/held"), false, UrlReq::userAgent(), hangGuardMs, false);
        }
        QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), connections, hangGuardMs);
        // The rest wait for a connection of their own lane; none is shared while busy.
        QTest::qWait(300);
        QCOMPARE(server->requests().size(), connections);
        QSet<int> distinct;
        for (const HttpTestServer::Request &arrived : server->requests())
            distinct.insert(arrived.connection);
        QCOMPARE(distinct.size(), connections);
    }

    void networkManagerIsOnePerThread()
    {
        QNetworkAccessManager *here = UrlReq::networkManager();
        QVERIFY(here);
        QCOMPARE(UrlReq::networkManager(), here);
        QCOMPARE(here->parent(), nullptr);

        QNetworkAccessManager *there = nullptr;
        QNetworkAccessManager *thereAgain = nullptr;
        QThread *thread = QThread::create([&there, &thereAgain] {
            there = UrlReq::networkManager();
            thereAgain = UrlReq::networkManager();
        });
        thread->start();
        QVERIFY(thread->wait(hangGuardMs));
        delete thread;
        QVERIFY(there);
        QCOMPARE(thereAgain, there);
        QVERIFY(there != here);
    }

    // A failed TLS check: the caller sees the failure's code (-6) as before, and the
    // log has the reason the network layer gives, so a certificate problem can be told
    // from a dead server.
    void tlsFailureReasonIsLogged_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("self-signed") << "self-signed" << "The certificate is self-signed, and untrusted";
        QTest::newRow("another host") << "another host"
                                      << "The host name did not match any of the valid hosts for this certificate";
        QTest::newRow("expired") << "expired" << "The certificate has expired";
    }

    void tlsFailureReasonIsLogged()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS in this Qt");
        // Made once with the openssl command and kept: a self-signed certificate and one
        // for another host, both valid for a hundred years, and a leaf whose time ended
        // a day before it began, signed by an authority nobody knows. Their keys are
        // these tests' own.
        const QString fixtures = QStringLiteral(PELMORA_TESTS_SOURCE_DIR "/net/fixtures/tls/");
        const QString file = QString(kind).replace(QLatin1Char(' '), QLatin1Char('-'));
        TlsTestServer tls(fileContent(fixtures + file + QStringLiteral(".cert.pem")),
                          fileContent(fixtures + file + QStringLiteral(".key.pem")));
        QVERIFY(tls.ready());

        const qint64 mark = LogFile::size();
        UrlReq request(nullptr);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        QUrl url(QStringLiteral("https://127.0.0.1/"));
        url.setPort(tls.serverPort());
        request.get(url, true, UrlReq::userAgent(), roomyTimeoutMs, false);
        QVERIFY(finished.wait(hangGuardMs));
        QCOMPARE(request.status(), -int(QNetworkReply::SslHandshakeFailedError));
        const QString log = LogFile::text(mark);
        QVERIFY2(log.contains(QStringLiteral("TLS check failed for 127.0.0.1: ")), qPrintable(log));
        QVERIFY2(log.contains(reason), qPrintable(log));
    }

    // Last, since it stands for the end of the program: the application quitting
    // takes every request with it.
    void aboutToQuitDeletesRequests()
    {
        QPointer<UrlReq> idle(new UrlReq(nullptr));
        server->route("/slow", Response::stall());
        QPointer<UrlReq> running(new UrlReq(nullptr));
        QSignalSpy finished(running.data(), &UrlReq::signalFinished);
        running->get(server->url("/slow"), false, UrlReq::userAgent(), roomyTimeoutMs, false);

        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(idle.isNull());
        QVERIFY(running.isNull());
        QCOMPARE(finished.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestUrlReq)
#include "tst_urlreq.moc"
