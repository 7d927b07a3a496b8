#include "net/RateCap.h"

#include "net/BodySink.h"
#include "net/UrlReq.h"
#include "support/HttpTestServer.h"
#include "support/TestFiles.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>
#include <vector>

using Response = HttpTestServer::Response;

namespace {

constexpr qint64 kib = 1024;
// Generous: only keeps a broken case from hanging the suite.
constexpr int hangGuardMs = 60000;

// Takes everything at once.
class OpenSink : public BodySink {
public:
    qint64 room() override { return 1024 * 1024; }
    void write(const QByteArray &data) override { taken += data; }
    QByteArray taken;
};

} // namespace

// The process-wide rate cap over real requests to a loopback server: every request
// reads no faster than the shared cap allows, the cap is shared evenly, and the limits
// of a request count only the server's slowness, never the cap's.
class TestRateCap : public QObject {
    Q_OBJECT

    std::unique_ptr<HttpTestServer> server;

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

    void noCapUnlessMade()
    {
        QVERIFY(!RateCap::current());
        {
            RateCap cap(1000 * kib, nullptr);
            QCOMPARE(RateCap::current(), &cap);
        }
        QVERIFY(!RateCap::current());
    }

    // Three answers of 1 MiB side by side, two kept in memory and one streamed, under a
    // cap of 1000 KiB/s: 3 MiB need 3.07 s, less the one burst the cap lets through at
    // once. Only the lower bound is tight; a busy machine can only be slower. They share
    // the cap: none is done long before the others.
    void capHoldsOverParallelRequests()
    {
        const int size = 1024 * 1024;
        std::vector<QByteArray> payloads;
        for (int i = 0; i < 3; ++i) {
            payloads.push_back(TestFiles::noise(size, quint32(i + 1)));
            server->route(QStringLiteral("/%1").arg(i), Response::ok(payloads.back()));
        }
        RateCap cap(1000 * kib, nullptr);
        OpenSink sink;
        std::vector<std::unique_ptr<UrlReq>> requests;
        std::vector<qint64> endedAt(3, -1);
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 3; ++i) {
            requests.push_back(std::make_unique<UrlReq>(nullptr));
            UrlReq *request = requests.back().get();
            if (i == 2)
                request->setBodySink(&sink);
            connect(request, &UrlReq::signalFinished, this,
                    [&endedAt, &clock, i] { endedAt[i] = clock.elapsed(); });
            request->get(server->url(QStringLiteral("/%1").arg(i)), false, UrlReq::userAgent(), 10000, true);
        }
        QTRY_VERIFY_WITH_TIMEOUT(endedAt[0] >= 0 && endedAt[1] >= 0 && endedAt[2] >= 0, hangGuardMs);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(requests[i]->status(), 200);
            QVERIFY(requests[i]->bodyKept());
        }
        QVERIFY(requests[0]->body == payloads[0]);
        QVERIFY(requests[1]->body == payloads[1]);
        QVERIFY(sink.taken == payloads[2]);

        const qint64 first = *std::min_element(endedAt.begin(), endedAt.end());
        const qint64 last = *std::max_element(endedAt.begin(), endedAt.end());
        const qint64 floorMs =
            (3 * size - qint64(cap.bytesPerSecond()) * RateCap::burstMs / 1000) * 1000 / cap.bytesPerSecond();
        qInfo("3 MiB under a cap of 1000 KiB/s: done after %lld, %lld and %lld ms (floor %lld ms)",
              endedAt[0], endedAt[1], endedAt[2], floorMs);
        QVERIFY2(last >= 2700 && last >= floorMs - 50, qPrintable(QString::number(last)));
        QVERIFY2(last < 40000, qPrintable(QString::number(last)));
        // Taken one after another, the first would be done after a third of the time.
        QVERIFY2(first * 10 >= last * 6, qPrintable(QStringLiteral("%1 of %2 ms").arg(first).arg(last)));
    }

    // Two answers under a cap below the rate each request demands: the cap makes them
    // slower than their minimum rate and longer than their overall time, and they still
    // arrive whole, because the time the cap holds them back is not theirs. They are
    // large beside what the network layer buffers (its socket alone takes 64 KiB), so
    // that most of them arrive while the clocks are running.
    void cappedRequestsOutliveTheirLimits_data()
    {
        QTest::addColumn<qint64>("minimumRate");
        QTest::addColumn<int>("overallMs");
        QTest::addColumn<bool>("streamed");
        QTest::newRow("minimum rate") << 96 * kib << 0 << false;
        QTest::newRow("overall time") << qint64(0) << 1500 << false;
        QTest::newRow("both, streamed") << 96 * kib << 1500 << true;
    }

    void cappedRequestsOutliveTheirLimits()
    {
        QFETCH(qint64, minimumRate);
        QFETCH(int, overallMs);
        QFETCH(bool, streamed);
        const int size = 256 * 1024;
        const QByteArray payload = TestFiles::noise(size, 7);
        server->route("/file", Response::ok(payload));
        RateCap cap(128 * kib, nullptr);
        std::vector<std::unique_ptr<OpenSink>> sinks;
        std::vector<std::unique_ptr<UrlReq>> requests;
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 2; ++i) {
            requests.push_back(std::make_unique<UrlReq>(nullptr));
            sinks.push_back(std::make_unique<OpenSink>());
            UrlReq &request = *requests.back();
            if (streamed)
                request.setBodySink(sinks.back().get());
            if (minimumRate > 0)
                request.setMinimumRate(minimumRate, 400);
            if (overallMs > 0)
                request.setOverallTimeout(overallMs);
            spies.push_back(std::make_unique<QSignalSpy>(&request, &UrlReq::signalFinished));
            request.get(server->url("/file"), false, UrlReq::userAgent(), 5000, false);
        }
        for (auto &spy : spies)
            QVERIFY(spy->count() == 1 || spy->wait(hangGuardMs));
        const qint64 elapsed = clock.elapsed();
        // Slower than the limits would allow an uncapped request: the case means something.
        QVERIFY2(elapsed > 2500, qPrintable(QString::number(elapsed)));
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(requests[i]->status(), 200);
            QVERIFY2(requests[i]->bodyKept(),
                     qPrintable(QStringLiteral("request %1 after %2 ms").arg(i).arg(elapsed)));
            QVERIFY((streamed ? sinks[i]->taken : requests[i]->body) == payload);
        }
    }

    // The cap must not hide a server that really stalls: one that falls silent part way,
    // and one that trickles below the minimum rate while another request keeps the cap
    // busy (so that every arrival of the trickle waits for its turn).
    void stallsAreStillCaught_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("silent part way") << true;
        QTest::newRow("trickle beside a busy cap") << false;
    }

    void stallsAreStillCaught()
    {
        QFETCH(bool, silent);
        const QByteArray payload = TestFiles::noise(1024 * 1024, 3);
        server->route("/silent", Response::dripThenStall(payload, 16 * 1024, 10, 128 * 1024));
        // 2,000 bytes a second against a minimum of 8 KiB/s; all of it would take 10 s.
        server->route("/trickle", Response::drip(payload.left(20000), 100, 50));
        server->route("/flood", Response::flood(256 * 1024 * 1024));
        RateCap cap(256 * kib, nullptr);

        UrlReq busy(nullptr);
        OpenSink busySink;
        busy.setBodySink(&busySink);
        if (!silent)
            busy.get(server->url("/flood"), false, UrlReq::userAgent(), 10000, false);

        UrlReq request(nullptr);
        OpenSink sink;
        request.setBodySink(&sink);
        if (!silent)
            request.setMinimumRate(8 * kib, 500);
        QSignalSpy finished(&request, &UrlReq::signalFinished);
        QElapsedTimer clock;
        clock.start();
        request.get(server->url(silent ? "/silent" : "/trickle"), false, UrlReq::userAgent(),
                    silent ? 500 : 5000, false);
        QVERIFY(finished.wait(hangGuardMs));
        QCOMPARE(request.status(), 200);
        QVERIFY2(!request.bodyKept(), qPrintable(QStringLiteral("whole after %1 ms").arg(clock.elapsed())));
        QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
        busy.cancel();
    }
};

QTEST_GUILESS_MAIN(TestRateCap)
#include "tst_ratecap.moc"
