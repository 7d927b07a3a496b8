#include "net/RequestLimits.h"
#include "support/LauncherInstall.h"
#include "support/HttpTestServer.h"
#include "support/TestEnvironment.h"

#include <QtTest>

#include <memory>

using Response = HttpTestServer::Response;

// pelmora.exe fetching its manifests from a loopback server that answers with far more
// than any real manifest: the launcher hangs up early, logs the bound, fails the update
// step the way a broken transfer fails it, and goes on to the game.
class TestManifestFetch : public QObject {
    Q_OBJECT

    static constexpr char finished[] = "Проверка обновлений завершена. Запуск ПМ";

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<HttpTestServer> server;
    std::unique_ptr<LauncherInstall> install;

private slots:
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        server = std::make_unique<HttpTestServer>();
        QVERIFY(server->isListening());
        environment->useUpdateServer(server->url("/"));
        install = std::make_unique<LauncherInstall>();
        install->addExecutable();
        install->writeConfig(LauncherInstall::configText("12"));
    }

    void cleanup()
    {
        install.reset();
        server.reset();
        environment.reset();
    }

    void oversizedManifestIsCutOff_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<bool>("lengthAnnounced");
        QTest::addColumn<qint64>("bound");
        QTest::addColumn<QString>("message");

        const QString noHash = "Exception Файл .hash не скачан!";
        const QString badList = "Exception Контрольная сумма не совпадает! .list";
        QTest::newRow(".hash announcing a gigabyte") << ".hash" << true << RequestLimits::hashFileBytes << noHash;
        QTest::newRow(".hash of a gigabyte, unannounced")
            << ".hash" << false << RequestLimits::hashFileBytes << noHash;
        QTest::newRow(".list announcing a gigabyte") << ".list" << true << RequestLimits::listFileBytes << badList;
        QTest::newRow(".list of a gigabyte, unannounced")
            << ".list" << false << RequestLimits::listFileBytes << badList;
    }

    void oversizedManifestIsCutOff()
    {
        QFETCH(QString, manifest);
        QFETCH(bool, lengthAnnounced);
        QFETCH(qint64, bound);
        QFETCH(QString, message);

        const qint64 gib = 1024 * 1024 * 1024;
        server->route("/ov/pelmora/12_bz.hash", manifest == ".hash" ? Response::flood(gib, lengthAnnounced)
                                                                    : Response::ok(QByteArray(32, 'a') + "\n"));
        server->route("/ov/pelmora/12_bz.list", Response::flood(gib, lengthAnnounced));

        QProcess *launcher = install->start({"-silent"});
        const bool done = install->waitForLog(finished, 1, 120000);
        launcher->terminate();
        launcher->waitForFinished(10000);
        const QString log = install->log();
        QVERIFY2(done, qPrintable(log));

        const int attempts = 3;
        QCOMPARE(log.count(message), attempts);
        // The log says why, beside the failure the user is told of.
        QCOMPARE(log.count(QStringLiteral("%1 exceeds its %2-byte bound").arg(manifest).arg(bound)), attempts);
        // A list that arrives but does not fit sends the next attempt back to the .hash.
        QCOMPARE(server->requests().size(), manifest == ".hash" ? attempts : 2 * attempts);
        // Each attempt let through the bound and what socket buffers hold, nowhere near
        // the gigabyte that was on offer.
        QVERIFY2(server->bodyBytesSent() < attempts * (bound + 32 * 1024 * 1024),
                 qPrintable(QString::number(server->bodyBytesSent())));
        QVERIFY(!log.contains("Получен список файлов обновления"));
    }

    // A .hash of a plausible length, dripped a byte every five seconds: every attempt
    // runs into a limit, and together they end the update step within 100 s, where
    // three whole request limits took 180.
    void drippedHashEndsTheStepInTime()
    {
        server->route("/ov/pelmora/12_bz.hash", Response::drip(QByteArray(32, 'a') + "\r\n\r\n\r\n\r\n", 1, 5000));
        QElapsedTimer clock;
        clock.start();
        QProcess *launcher = install->start({"-silent"});
        const bool done = install->waitForLog(finished, 1, 100000);
        const qint64 elapsed = clock.elapsed();
        launcher->terminate();
        launcher->waitForFinished(10000);
        const QString log = install->log();
        QVERIFY2(done, qPrintable(log));
        qInfo() << "the update step ended after" << elapsed << "ms";
        QVERIFY(server->requests().size() <= 3);
        QVERIFY(!log.contains("Получен список файлов обновления"));
    }

    // The server switches to a new release between the launcher's .hash and its .list:
    // the list does not fit the .hash it has, and the next attempt reads both anew.
    void releaseSwitchedBetweenHashAndList()
    {
        const QByteArray newList; // a release without files is enough to tell
        const QByteArray newHash = QCryptographicHash::hash(newList, QCryptographicHash::Md5).toHex();
        int hashRequests = 0;
        server->route("/ov/pelmora/12_bz.hash", [&](const HttpTestServer::Request &) {
            return Response::ok(++hashRequests == 1 ? QByteArray(32, 'a') : newHash);
        });
        server->route("/ov/pelmora/12_bz.list", Response::ok(newList));

        QProcess *launcher = install->start({"-silent"});
        const bool done = install->waitForLog(finished, 1, 60000);
        launcher->terminate();
        launcher->waitForFinished(10000);
        const QString log = install->log();
        QVERIFY2(done, qPrintable(log));
        QCOMPARE(log.count("Exception Контрольная сумма не совпадает! .list"), 1);
        QVERIFY2(log.contains("Обновление не требуется"), qPrintable(log));
        QCOMPARE(hashRequests, 2);
        QStringList paths;
        for (const HttpTestServer::Request &request : server->requests())
            paths << request.path();
        QCOMPARE(paths, (QStringList{"/ov/pelmora/12_bz.hash", "/ov/pelmora/12_bz.list", "/ov/pelmora/12_bz.hash",
                                     "/ov/pelmora/12_bz.list"}));
    }
};

QTEST_GUILESS_MAIN(TestManifestFetch)
#include "tst_manifestfetch.moc"
