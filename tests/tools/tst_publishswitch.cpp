#include "PublishFixture.h"
#include "support/HttpTestServer.h"
#include "support/LauncherInstall.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <QDirIterator>
#include <QtTest>

#include <memory>

using namespace PublishFixture;

// Replacing what a live server serves while launchers update from it, the way
// docs/OPERATING.md tells operators to: each release is a complete web root staged
// beside the served one, and the served root is a symbolic link that is renamed over
// in one step. Between the old release and the new one a hold root is served, so that
// a launcher in the middle of an update goes on fetching the streams its list named.
//
// The server stands for nginx: it resolves the link at every request and sends each
// stream slowly, as a far client receives it.
class TestPublishSwitch : public QObject {
    Q_OBJECT

    static constexpr char finished[] = "Проверка обновлений завершена. Запуск ПМ";
    static constexpr char applied[] = "Обновление успешно применено";
    static constexpr char failed[] = "Не удалось обновиться";
    static constexpr int fileCount = 14;

    std::unique_ptr<TestEnvironment> environment;
    QTemporaryDir work;
    HttpTestServer server;

    QString path(const QString &name) const { return work.filePath(name); }

    // Points "current" at releases/<release> in one rename, as `mv -T` does.
    void serve(const QString &release) { switchLink(path("current"), "releases/" + release); }

    void makeClient(const QString &folder, quint32 seed, const QStringList &names)
    {
        for (int i = 0; i < names.size(); ++i)
            put(folder + '/' + names[i], TestFiles::noise(200000 + 4096 * i, seed + i));
    }

    // The paths (relative to the client) and contents of `folder`.
    static QMap<QString, QByteArray> files(const QString &folder, const QStringList &names)
    {
        QMap<QString, QByteArray> found;
        for (const QString &name : names)
            found.insert(name, md5Hex(TestFiles::read(folder + '/' + name)));
        return found;
    }

    static int streamRequestsFrom(const QList<HttpTestServer::Request> &requests, int from)
    {
        int count = 0;
        for (int i = from; i < requests.size(); ++i)
            count += requests[i].path().contains("/12_bz/") ? 1 : 0;
        return count;
    }

    // Runs a launcher to the end of its update step; returns what it logged.
    static QString runUpdate(LauncherInstall &install)
    {
        const int before = install.log().size();
        const int already = install.countInLog(finished);
        QProcess *launcher = install.start({"-silent"});
        const bool done = install.waitForLog(finished, already + 1, 120000);
        launcher->terminate();
        launcher->waitForFinished(10000);
        [&] { QVERIFY2(done, qPrintable(install.log().mid(before))); }();
        return install.log().mid(before);
    }

private slots:
    void initTestCase()
    {
        environment = std::make_unique<TestEnvironment>();
        QVERIFY(server.isListening());
        qputenv("PELMORA_UPDATE_SERVER_URL", server.url().toEncoded());
        // Records stay in the key: the status endpoint refuses at once.
        qputenv("PELMORA_API_ENDPOINT_URL", "http://127.0.0.1:9/api.php");
    }

    void cleanupTestCase()
    {
        qunsetenv("PELMORA_UPDATE_SERVER_URL");
        qunsetenv("PELMORA_API_ENDPOINT_URL");
        environment.reset();
    }

    void aLauncherUpdatingDuringTheSwitchGetsOneWholeRelease()
    {
        QStringList oldNames;
        for (int i = 0; i < fileCount; ++i)
            oldNames << QStringLiteral("data/part%1.pak").arg(i, 2, 10, QLatin1Char('0'));
        QStringList newNames = oldNames.mid(1);
        newNames << "data/added.pak";
        makeClient(path("old"), 100, oldNames);
        makeClient(path("new"), 500, newNames);

        // The old release is served; the new one and the hold root are staged beside it.
        Run result = run({path("old"), path("releases/A"), "12"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        serve("A");
        result = run({"--stage", path("releases/B"), path("new"), path("current"), "12"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        result = run({"hold", "--stage", path("releases/hold"), path("current"), "12"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        result = run({"verify", path("releases/B"), "12"});
        QVERIFY2(result.exitCode == 0, result.err.constData());

        const QString root = path("current");
        const auto answer = [root](const HttpTestServer::Request &request) {
            // Opened at the request, through the link: what nginx does with `root`.
            QFile file(root + request.path());
            if (!file.open(QIODevice::ReadOnly))
                return HttpTestServer::Response::withStatus(404);
            const QByteArray body = file.readAll();
            return request.path().contains("/12_bz/") ? HttpTestServer::Response::drip(body, 16384, 30)
                                                      : HttpTestServer::Response::ok(body);
        };
        for (const QString &name : QStringList{".hash", ".list"})
            server.route("/ov/pelmora/12_bz" + name, answer);
        for (const QString &name : oldNames + newNames)
            server.route("/ov/pelmora/12_bz/" + name, answer);

        LauncherInstall updating;
        updating.addExecutable();
        updating.writeConfig(LauncherInstall::configText("12"));
        QProcess *launcher = updating.start({"-silent"});
        QDeadlineTimer deadline(60000);
        while (streamRequestsFrom(server.requests(), 0) == 0 && !deadline.hasExpired())
            QTest::qWait(5);
        QVERIFY2(streamRequestsFrom(server.requests(), 0) > 0, qPrintable(updating.log()));

        // In the middle of its update: the hold root goes live.
        serve("hold");
        const int switchedAt = server.requests().size();

        // A launcher that starts now finds nothing to fetch and keeps what it has. It
        // runs beside the first one, so it needs a user environment of its own.
        LauncherInstall starting;
        starting.addExecutable();
        starting.writeConfig(LauncherInstall::configText("12"));
        {
            auto beside = std::make_unique<TestEnvironment>();
            const QString log = runUpdate(starting);
            QVERIFY2(log.contains("Обновление не требуется") && !log.contains(failed), qPrintable(log));
        }
        QVERIFY(!QFileInfo::exists(starting.filePath("data")));

        QVERIFY2(updating.waitForLog(finished, 1, 120000), qPrintable(updating.log()));
        launcher->terminate();
        launcher->waitForFinished(10000);
        const QString firstLog = updating.log();
        QVERIFY2(firstLog.contains(applied) && !firstLog.contains(failed), qPrintable(firstLog));
        QCOMPARE(files(updating.path(), oldNames), files(path("old"), oldNames));
        // It really was in the middle: streams were still asked for after the switch.
        QVERIFY2(streamRequestsFrom(server.requests(), switchedAt) > 0, qPrintable(firstLog));

        // The new release goes live; both launchers update to it on their next start.
        serve("B");
        for (LauncherInstall *install : {&updating, &starting}) {
            const QString log = runUpdate(*install);
            QVERIFY2(log.contains(applied) && !log.contains(failed), qPrintable(log));
            QCOMPARE(files(install->path(), newNames), files(path("new"), newNames));
        }
    }
};

QTEST_GUILESS_MAIN(TestPublishSwitch)
#include "tst_publishswitch.moc"
