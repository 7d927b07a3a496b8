// The player's rate cap through the real launcher: pelmora.exe in a scratch installation
// updates from the service's static server (which answers byte ranges) what
// pelmora-publish wrote, with the cap given by the switch, the setting, both, or neither.
#include "core/MaxRate.h"
#include "net/RateCap.h"
#include "support/LauncherInstall.h"
#include "support/LocalService.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QtTest>

#include <memory>

namespace {

// Fragments looked for in the launcher's log. This one marks the end of an update run, whether or
// not the update succeeded, so applied has to be checked separately.
constexpr char finished[] = "Проверка обновлений завершена. Запуск ПМ";
constexpr char applied[] = "Обновление успешно применено";
constexpr char capLine[] = "Скорость скачивания ограничена:";
constexpr char built[] = "Собран из частей файл";

// Creates missing folders and replaces an existing file. A failed QVERIFY in here returns from
// this helper alone: the test is marked as failed, but its caller carries on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class TestRateCapUpdate : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;
    // These four are made anew by init() for each data row and dropped by cleanup(), so no row
    // sees another's files.
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<LocalService> server;
    std::unique_ptr<LauncherInstall> install;

    QString client() const { return work->filePath("client"); }
    QString web() const { return work->filePath("web"); }

    // Publishes client() into web() as project 12, the same id that init() writes into the
    // launcher's configuration. The options go in front of the fixed arguments.
    void publish(const QStringList &options)
    {
        QProcess publisher;
        publisher.start(PELMORA_TOOLS_DIR "/pelmora-publish",
                        options + QStringList{"--jobs", "2", client(), web(), "12"});
        QVERIFY(publisher.waitForFinished(120000));
        QVERIFY2(publisher.exitCode() == 0, publisher.readAllStandardError().constData());
    }

private slots:
    // The order matters: the web folder must exist before the server is given it, and the server
    // must be up before its address is known. The variables are set before a test starts the
    // launcher, which inherits them.
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(web()));
        server = std::make_unique<LocalService>(web());
        QVERIFY2(!server->url().isEmpty(), qPrintable(server->error()));
        qputenv("PELMORA_UPDATE_SERVER_URL", server->url().toString().toUtf8());
        // A loopback address keeps the launcher's API calls on this machine.
        qputenv("PELMORA_API_ENDPOINT_URL", "http://127.0.0.1:9/api.php");
        install = std::make_unique<LauncherInstall>();
        install->addExecutable();
        install->writeConfig(LauncherInstall::configText("12"));
    }

    // Stops the users before what they use: the installation goes first, then the server, then the
    // folder it serves.
    void cleanup()
    {
        install.reset();
        server.reset();
        work.reset();
        qunsetenv("PELMORA_UPDATE_SERVER_URL");
        qunsetenv("PELMORA_API_ENDPOINT_URL");
        environment.reset();
    }

    // A fresh installation of 1.5 MiB that does not compress must take at least its size
    // at the cap (less one burst); the log names the cap once. Only that lower bound is
    // tight: a busy machine can only make the run slower.
    void updateKeepsToTheCap_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("chunks");
        QTest::addColumn<int>("kib");
        QTest::addColumn<QString>("source");
        // A null setting means that none is stored, and kib is the cap that must win. The last
        // column is the origin that the log must name next to the figure.
        QTest::newRow("switch, streams")
            << QStringList{"-silent", "-maxrate=300"} << QString() << false << 300 << "-maxrate";
        QTest::newRow("switch, chunks")
            << QStringList{"-silent", "-maxrate=300"} << QString() << true << 300 << "-maxrate";
        QTest::newRow("setting") << QStringList{"-silent"} << "250" << false << 250 << "настройка maxrate";
        // The stored 900000 would hardly slow the run at all, so both the time and the logged
        // figure show which of the two caps was used.
        QTest::newRow("switch over setting")
            << QStringList{"-silent", "-maxrate=300"} << "900000" << false << 300 << "-maxrate";
        // A cap of 0 stands for no cap: no time is checked and the log must not mention one.
        QTest::newRow("neither") << QStringList{"-silent"} << QString() << false << 0 << QString();
    }

    void updateKeepsToTheCap()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, setting);
        QFETCH(bool, chunks);
        QFETCH(int, kib);
        QFETCH(QString, source);
        const int size = 512 * 1024;
        writeFile(client() + "/game.exe", "MZ game v1");
        // Three files of 512 KiB make 1536 KiB. The few bytes of game.exe are left out of the
        // floor below, which can only make the check milder.
        for (int i = 0; i < 3; ++i)
            writeFile(client() + QStringLiteral("/data/part%1.pak").arg(i),
                      TestFiles::noise(size, quint32(i + 1)));
        publish(chunks ? QStringList{"--chunks"} : QStringList{});
        // The temporary QSettings is destroyed at the end of the statement, which writes the value
        // out before the launcher starts and reads it.
        if (!setting.isNull())
            QSettings("Vorlix", "Pelmora").setValue("maxrate", setting);

        // Started before the launcher, so its start-up time counts too; that can lengthen the
        // measured time but never shorten it.
        QElapsedTimer clock;
        clock.start();
        QProcess *launcher = install->start(arguments);
        const bool done = install->waitForLog(finished, 1, 120000);
        const qint64 elapsed = clock.elapsed();
        launcher->terminate();
        launcher->waitForFinished(10000);
        const QString log = install->log();
        // Checked after the launcher has been stopped, so a timeout neither leaves it running nor
        // loses its log.
        QVERIFY2(done, qPrintable(log));
        QVERIFY2(log.contains(applied), qPrintable(log));
        for (int i = 0; i < 3; ++i) {
            const QString path = QStringLiteral("data/part%1.pak").arg(i);
            QVERIFY2(TestFiles::read(install->filePath(path)) == TestFiles::read(client() + "/" + path),
                     qPrintable(path));
        }
        // The log must speak of files built from chunks exactly when chunks were published, which
        // shows that the row took the intended download path.
        QCOMPARE(log.count(built) > 0, chunks);

        if (kib > 0) {
            const qint64 bytesPerSecond = kib * MaxRate::bytesPerKib;
            // The time for all bytes at the cap, less the burst that may pass at once. With 1024
            // bytes to the KiB, 1536 KiB at 300 KiB/s take 5120 ms and at 250 KiB/s 6144 ms; the
            // floor is that figure minus RateCap::burstMs.
            const qint64 floorMs =
                (3 * size - bytesPerSecond * RateCap::burstMs / 1000) * 1000 / bytesPerSecond;
            qInfo("%d KiB/s: %lld ms for %d KiB, floor %lld ms", kib, elapsed, 3 * size / 1024, floorMs);
            QVERIFY2(elapsed >= floorMs,
                     qPrintable(QStringLiteral("%1 ms, floor %2 ms").arg(elapsed).arg(floorMs)));
        }
        QCOMPARE(log.count(capLine), kib > 0 ? 1 : 0);
        // For the first row this looks for "Скорость скачивания ограничена: 300 КиБ/с (-maxrate".
        // The bracket stays open, so whatever the log adds after the source is not checked.
        if (kib > 0)
            QVERIFY2(log.contains(QStringLiteral("%1 %2 КиБ/с (%3").arg(capLine).arg(kib).arg(source)),
                     qPrintable(log));
    }
};

QTEST_GUILESS_MAIN(TestRateCapUpdate)
#include "tst_ratecapupdate.moc"
