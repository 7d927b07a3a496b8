#include "net/Payload.h"
#include "support/HandOverRecords.h"
#include "support/HttpTestServer.h"
#include "support/LauncherInstall.h"
#include "support/LogFile.h"
#include "support/OtherUser.h"
#include "support/TestEnvironment.h"
#include "telemetry/Tracker.h"

#include <QJsonObject>
#include <QPointer>
#include <QSettings>
#include <QtTest>

#include <algorithm>
#include <memory>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// The status API endpoint is a real HTTP server on 127.0.0.1 that opens every envelope
// and checks what it carries. Records are put into and read from the settings store
// directly (HandOverRecords), as the client environment would.
// Deliveries go through real sockets and, in one case, a launcher started for it: on
// a busy machine they take many times what they take on an idle one.
constexpr int deliveryMs = 60000;

class TestTracker : public QObject {
    Q_OBJECT

    static constexpr char serial[] = "0123456789abcdef0123456789abcdef";

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<HttpTestServer> server;
    QList<QList<QPair<QString, QString>>> delivered; // query items of each request, in arrival order
    QList<QByteArray> userAgents;
    int answerStatus = 200;

    static QByteArray storeRecord(const QString &name, const QJsonObject &params)
    {
        return HandOverRecords::write(
            name, {{"module", "pelmora"}, {"params", params}, {"userAgent", "Orvane/0.9 (test)"}});
    }

    // Name -> JSON text. The same key unscrambles a value, so equal texts are equal
    // stored bytes.
    static QMap<QString, QByteArray> storedRecords()
    {
        QMap<QString, QByteArray> records;
        for (const HandOverRecords::Record &record : HandOverRecords::read())
            records.insert(record.name, record.json);
        return records;
    }

    static QStringList keys(const QList<QPair<QString, QString>> &items)
    {
        QStringList list;
        for (const auto &item : items)
            list << item.first;
        return list;
    }

    static QString valueOf(const QList<QPair<QString, QString>> &items, const QString &key)
    {
        for (const auto &item : items)
            if (item.first == key)
                return item.second;
        return QString();
    }

private slots:
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        QSettings("Vorlix", "Orvane").setValue("serialNumber", serial);
        server = std::make_unique<HttpTestServer>();
        delivered.clear();
        userAgents.clear();
        answerStatus = 200;
        server->route("/api.php", [this](const HttpTestServer::Request &request) {
            QUrlQuery query(QString::fromUtf8(decodePayload(request.body)));
            const bool envelope = request.body.startsWith("VLX\x01");
            delivered.append(envelope ? query.queryItems(QUrl::FullyDecoded) : QList<QPair<QString, QString>>{});
            userAgents.append(request.header("User-Agent"));
            return HttpTestServer::Response::withStatus(answerStatus);
        });
        qputenv("PELMORA_API_ENDPOINT_URL", server->url("/api.php").toString().toUtf8());
    }

    void cleanup()
    {
        qunsetenv("PELMORA_API_ENDPOINT_URL");
        server.reset();
        environment.reset();
    }

    void standsAsideWhileTheApiProcessRuns()
    {
        storeRecord("1700000000001", {{"action", "update"}});
        QProcess holder;
        holder.start(MUTEX_HOLDER_PATH, {"4F2C8A61-9B3E-4D7A-A5C2-7E1D0B6F9C38"});
        QVERIFY(holder.waitForReadyRead(deliveryMs));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("owned"));

        const int before = LogFile::count("Ovapi уже запущен!");
        QPointer<Tracker> tracker = new Tracker(nullptr);
        QVERIFY(!tracker->isActive());
        QCOMPARE(LogFile::count("Ovapi уже запущен!"), before + 1);
        QTRY_VERIFY_WITH_TIMEOUT(tracker.isNull(), deliveryMs); // it removes itself
        QTest::qWait(300);
        QVERIFY(server->requests().isEmpty());
        QCOMPARE(storedRecords().size(), 1);
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(deliveryMs));
    }

    // Without a session folder the mutex lives in a fixed place of a shared temporary
    // folder. A neighbour who takes that place first must not silence the tracker: a
    // mutex that cannot be made is no sign of the API process.
    void deliversWhenTheApiMutexCannotBeMade()
    {
        const QString why = OtherUser::unavailable();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        QTemporaryDir shared(QStringLiteral("/tmp/pelmora-shared-XXXXXX"));
        QVERIFY(shared.isValid());
        QCOMPARE(::chmod(QFile::encodeName(shared.path()).constData(), 01777), 0);
        qputenv("TMPDIR", QFile::encodeName(shared.path()));
        qunsetenv("XDG_RUNTIME_DIR");
        const passwd *me = ::getpwuid(::geteuid());
        QVERIFY(me);
        const QString taken = shared.filePath(QStringLiteral("runtime-") + QString::fromLocal8Bit(me->pw_name));
        QVERIFY(OtherUser::run(QStringLiteral("mkdir"), {QStringLiteral("-m"), QStringLiteral("0777"), taken}));

        storeRecord("1700000000001", {{"action", "update"}, {"error", 1}, {"error_text", "x"}});
        const int standing = LogFile::count(Tracker::apiRunningText);
        const int unavailable = LogFile::count(Tracker::apiMutexUnavailableText);
        Tracker tracker(nullptr);
        QVERIFY(tracker.isActive());
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 1, deliveryMs);
        QCOMPARE(valueOf(delivered.first(), "action"), QStringLiteral("update"));
        QTRY_VERIFY_WITH_TIMEOUT(storedRecords().isEmpty(), deliveryMs);
        QCOMPARE(LogFile::count(Tracker::apiRunningText), standing);
        QCOMPARE(LogFile::count(Tracker::apiMutexUnavailableText), unavailable + 1);
        // Nothing was put into the other user's folder.
        QCOMPARE(QDir(taken).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    void recordsGoOldestFirstOneRequestEach()
    {
        storeRecord("1700000000003", {{"action", "generate_sn"}, {"MAC", "AA:BB"}});
        storeRecord("1700000000001", {{"action", "update"}, {"error", 1}, {"error_text", "Ошибка & [x]=1"}});
        storeRecord("1700000000002", {{"action", "wmi_error"}, {"class", "Win32_BIOS"}, {"code", "9"}});
        Tracker tracker(nullptr);
        QVERIFY(tracker.isActive());
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 3, deliveryMs);
        QTRY_VERIFY_WITH_TIMEOUT(storedRecords().isEmpty(), deliveryMs);

        // The three requests travel on parallel connections and may arrive, and even be
        // connected, in any order (a slow network thread opens them as it gets to
        // them). Each one's "uts" is the time it was posted: the oldest goes first.
        QList<HttpTestServer::Request> posted = server->requests();
        QCOMPARE(posted.size(), 3);
        const auto postedAt = [](const HttpTestServer::Request &request) {
            const auto items = QUrlQuery(QString::fromUtf8(decodePayload(request.body))).queryItems(QUrl::FullyDecoded);
            return std::make_pair(valueOf(items, "uts").toLongLong(), valueOf(items, "action"));
        };
        std::sort(posted.begin(), posted.end(), [&](const auto &a, const auto &b) {
            // Posted in the same millisecond, they are told apart by their age.
            static const QStringList byAge{"update", "wmi_error", "generate_sn"};
            const auto left = postedAt(a);
            const auto right = postedAt(b);
            return left.first != right.first ? left.first < right.first
                                             : byAge.indexOf(left.second) < byAge.indexOf(right.second);
        });
        QList<QList<QPair<QString, QString>>> sent;
        for (const auto &request : posted)
            sent.append(QUrlQuery(QString::fromUtf8(decodePayload(request.body))).queryItems(QUrl::FullyDecoded));
        QCOMPARE(valueOf(sent[0], "action"), QStringLiteral("update"));
        QCOMPARE(valueOf(sent[1], "action"), QStringLiteral("wmi_error"));
        QCOMPARE(valueOf(sent[2], "action"), QStringLiteral("generate_sn"));

        QCOMPARE(keys(sent[0]), (QStringList{"sn", "action", "error", "error_text", "uts"}));
        QCOMPARE(valueOf(sent[0], "error"), QStringLiteral("1"));
        QCOMPARE(valueOf(sent[0], "error_text"), QStringLiteral("Ошибка & [x]=1"));
        QCOMPARE(keys(sent[1]), (QStringList{"sn", "action", "class", "code", "uts"}));
        QCOMPARE(keys(sent[2]), (QStringList{"sn", "MAC", "action", "uts"}));
        for (const auto &items : sent) {
            QCOMPARE(valueOf(items, "sn"), QString(serial));
            QVERIFY(qAbs(valueOf(items, "uts").toLongLong() - QDateTime::currentMSecsSinceEpoch()) < 60000);
        }
        QCOMPARE(userAgents, (QList<QByteArray>{"Orvane/0.9 (test)", "Orvane/0.9 (test)", "Orvane/0.9 (test)"}));
        // The wire form keeps "&", "=", "[", "]" and spaces encoded inside values.
        QVERIFY(decodePayload(posted[0].body).contains("error_text=%D0%9E"));
        QVERIFY(decodePayload(posted[0].body).contains("%20%26%20%5Bx%5D%3D1&uts="));
    }

    void failedRequestsPutTheirRecordsBackByteForByte()
    {
        answerStatus = 500;
        const QByteArray a = storeRecord("1700000000001", {{"action", "update"}, {"error_text", "x"}});
        const QByteArray b = storeRecord("1700000000002", {{"action", "update"}, {"error_text", "y"}});
        Tracker tracker(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), 2, deliveryMs);
        QTRY_COMPARE_WITH_TIMEOUT(storedRecords(), (QMap<QString, QByteArray>{{"1700000000001", a}, {"1700000000002", b}}), deliveryMs);
    }

    void valueThatIsNotARecordIsDroppedUnsent()
    {
        QSettings("Vorlix", "Orvane").setValue("bin data/1700000000001", QByteArray("\x01\x02garbage"));
        const QByteArray good = storeRecord("1700000000002", {{"action", "update"}});
        Tracker tracker(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 1, deliveryMs);
        QCOMPARE(valueOf(delivered[0], "action"), QStringLiteral("update"));
        QTRY_VERIFY_WITH_TIMEOUT(storedRecords().isEmpty(), deliveryMs);
    }

    // Only what does not parse is dropped; JSON of another shape goes out with what it
    // has of a record, the serial and the time.
    void jsonThatIsNoObjectIsSentBare()
    {
        HandOverRecords::writeText("1700000000001", "[\"an\", \"array\"]");
        Tracker tracker(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 1, deliveryMs);
        QCOMPARE(keys(delivered[0]), (QStringList{"sn", "uts"}));
        QTRY_VERIFY_WITH_TIMEOUT(storedRecords().isEmpty(), deliveryMs);
    }

    // A value that is no byte string cannot be read: logged with the reading step's
    // text, left where it is, and the pass goes on.
    void valueThatCannotBeReadStays()
    {
        QSettings("Vorlix", "Orvane").setValue("bin data/1700000000001", QStringList{"a", "b"});
        storeRecord("1700000000002", {{"action", "update"}});
        const int before = LogFile::count("Не удалось прочитать ключ из реестра!");
        Tracker tracker(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 1, deliveryMs);
        QCOMPARE(valueOf(delivered[0], "action"), QStringLiteral("update"));
        QCOMPARE(LogFile::count("Не удалось прочитать ключ из реестра!"), before + 1);
        QTRY_COMPARE_WITH_TIMEOUT(storedRecords().keys(), QStringList{"1700000000001"}, deliveryMs);
    }

    void sendLastSendsOnlyTheNewest()
    {
        Tracker tracker(nullptr);
        QTest::qWait(200); // the start-up pass finds nothing
        QVERIFY(server->requests().isEmpty());
        storeRecord("1700000000001", {{"action", "a"}});
        storeRecord("1700000000002", {{"action", "b"}});
        storeRecord("1700000000003", {{"action", "c"}});
        tracker.sendDelayedStatus(true);
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 1, deliveryMs);
        QTest::qWait(200);
        QCOMPARE(delivered.size(), 1);
        QCOMPARE(valueOf(delivered[0], "action"), QStringLiteral("c"));
        QCOMPARE(storedRecords().keys(), (QStringList{"1700000000001", "1700000000002"}));
    }

    void recordsInFlightComeBackWhenTheTrackerGoes()
    {
        server->route("/api.php", HttpTestServer::Response::stall());
        const QByteArray a = storeRecord("1700000000001", {{"action", "update"}});
        const QByteArray b = storeRecord("1700000000002", {{"action", "check_file"}});
        auto tracker = std::make_unique<Tracker>(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), 2, deliveryMs);
        QVERIFY(storedRecords().isEmpty()); // out of the key while in flight
        tracker.reset();
        QCOMPARE(storedRecords(), (QMap<QString, QByteArray>{{"1700000000001", a}, {"1700000000002", b}}));
    }

    void launcherDeliversRecordsLeftByAnEarlierProcess_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("delivered") << 200;
        QTest::newRow("server fails") << 500;
    }

    void launcherDeliversRecordsLeftByAnEarlierProcess()
    {
        QFETCH(int, status);
        answerStatus = status;
        const QByteArray a = storeRecord("1700000000001", {{"action", "update"}, {"error", 1}});
        const QByteArray b = storeRecord("1700000000002", {{"action", "wmi_error"}, {"code", "9"}});
        LauncherInstall install;
        install.addExecutable();
        install.writeConfig(LauncherInstall::configText("12"));
        install.start({"-disableupdate"});
        QTRY_COMPARE_WITH_TIMEOUT(server->requests().size(), 2, deliveryMs);
        // They may arrive in either order (parallel connections); the older is posted first.
        QCOMPARE(delivered.size(), 2);
        const int update = valueOf(delivered[0], "action") == QStringLiteral("update") ? 0 : 1;
        QCOMPARE(valueOf(delivered[update], "action"), QStringLiteral("update"));
        QCOMPARE(valueOf(delivered[1 - update], "action"), QStringLiteral("wmi_error"));
        QVERIFY(valueOf(delivered[update], "uts").toLongLong() <= valueOf(delivered[1 - update], "uts").toLongLong());
        if (status == 200)
            QTRY_VERIFY_WITH_TIMEOUT(storedRecords().isEmpty(), deliveryMs);
        else
            QTRY_COMPARE_WITH_TIMEOUT(storedRecords(), (QMap<QString, QByteArray>{{"1700000000001", a}, {"1700000000002", b}}), deliveryMs);
    }
};

QTEST_GUILESS_MAIN(TestTracker)
#include "tst_tracker.moc"
