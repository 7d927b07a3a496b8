// Launchers old and new against profiles with and without chunks: pelmora.exe (or an
// older build, named by PELMORA_OLD_LAUNCHER) in a scratch installation, against the
// service's static server (which answers byte ranges) serving what pelmora-publish wrote.
#include "support/LauncherInstall.h"
#include "support/LocalService.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <QDirIterator>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

namespace {

// Phrases looked for in the launcher's log, the tests' main view of what it did, so they must
// match its wording exactly. The last two tell the sources of a file apart: put together from
// chunks, or downloaded as a stream.
constexpr char finished[] = "Проверка обновлений завершена. Запуск ПМ";
constexpr char applied[] = "Обновление успешно применено";
constexpr char built[] = "Собран из частей файл";
constexpr char streamed[] = "Скачиваем файл";

QByteArray gameData(int size, quint32 seed)
{
    QByteArray data = TestFiles::noise(size, seed);
    // Every 70,000 bytes, 30,000 bytes of noise give way to repeated text, so the file has parts
    // that compress well and parts that do not. The text is 13 × 2400 = 31,200 bytes cut to
    // 30,000, so the size does not change.
    for (int at = 0; at + 30000 < size; at += 70000)
        data.replace(at, 30000, QByteArray("terrain mesh ").repeated(2400).left(30000));
    return data;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // On failure this returns from the helper only; the test is marked as failed but carries on.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class TestChunkCompat : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;
    // Holds both the client files that are published and the web directory the server serves, so
    // it has to outlive the server.
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<LocalService> server;
    std::unique_ptr<LauncherInstall> install;

    QString client() const { return work->filePath("client"); }
    QString web() const { return work->filePath("web"); }

    // Turns the client tree as it is now into profile 12 under the web directory. Call it after
    // writing a release; the configuration in installWith names the same profile.
    void publish(const QStringList &options)
    {
        QProcess publisher;
        publisher.start(PELMORA_TOOLS_DIR "/pelmora-publish", options + QStringList{"--jobs", "2", client(), web(), "12"});
        QVERIFY(publisher.waitForFinished(120000));
        QVERIFY2(publisher.exitCode() == 0, publisher.readAllStandardError().constData());
    }

    void installWith(const QString &launcher)
    {
        install = std::make_unique<LauncherInstall>();
        install->addExecutable(QStringLiteral("pelmora.exe"), launcher);
        install->writeConfig(LauncherInstall::configText("12"));
    }

    // One installation can be run several times and its log is kept, so the old length and the old
    // count of the closing phrase set this run apart: a second run waits for the second
    // occurrence. Only the text added since is returned.
    QString runUpdate()
    {
        const int before = install->log().size();
        const int already = install->countInLog(finished);
        QProcess *launcher = install->start({"-silent"});
        const bool done = install->waitForLog(finished, already + 1, 120000);
        // The launcher is stopped and waited for, so that it is normally gone before the caller
        // compares files.
        launcher->terminate();
        launcher->waitForFinished(10000);
        // Wrapped in a lambda because QVERIFY2 returns without a value, which a function returning
        // QString cannot do. The failure is recorded and the log is still returned.
        [&] { QVERIFY2(done, qPrintable(install->log().mid(before))); }();
        return install->log().mid(before);
    }

    // The installation holds exactly the client's files (the launcher's own aside).
    void expectClient()
    {
        // The client tree leads: each of its files is looked up in the installation under the same
        // relative path and compared byte for byte.
        QDirIterator it(client(), QDir::Files, QDirIterator::Subdirectories);
        int files = 0;
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = QDir(client()).relativeFilePath(path);
            QVERIFY2(TestFiles::read(install->filePath(relative)) == TestFiles::read(path), qPrintable(relative));
            ++files;
        }
        // Without this an empty client tree would pass, as the loop would compare nothing.
        QVERIFY(files > 0);
    }

    // The bytes the log says a chunk build fetched for `path`; -1 without a build.
    static qint64 fetchedFor(const QString &log, const QString &path)
    {
        // Takes the number after the first word behind the colon: "data/world.pak: x 12345" gives
        // 12345. The first match wins, so pass the log of a single run.
        const QRegularExpression line(QString::fromUtf8(built) + QLatin1Char(' ') + QRegularExpression::escape(path) +
                                      QStringLiteral(": \\S+ (\\d+)"));
        const QRegularExpressionMatch match = line.match(log);
        return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    }

    // A release, then the next one with small changes to the big file and a new file.
    void releaseOne()
    {
        writeFile(client() + "/game.exe", "MZ game v1");
        writeFile(client() + "/data/world.pak", gameData(6 * 1024 * 1024, 1));
        // An empty file and a path with Cyrillic letters are part of the release, so both go
        // through publishing, download and comparison.
        writeFile(client() + "/data/empty.dat", QByteArray());
        writeFile(client() + "/data/Текстуры/небо.dds", QByteArray(300000, 'x') + "sky");
    }

    void releaseTwo()
    {
        // Edits the file left by releaseOne, which must have run before.
        QByteArray world = TestFiles::read(client() + "/data/world.pak");
        world[3 * 1024 * 1024] = char(world.at(3 * 1024 * 1024) ^ 0x20);
        // Everything behind the insertion moves by 20 bytes, including the byte changed above.
        // Pieces compared at fixed offsets would no longer match from here on.
        world.insert(1000000, "a few bytes inserted");
        writeFile(client() + "/data/world.pak", world);
        writeFile(client() + "/game.exe", "MZ game v2");
        writeFile(client() + "/data/new.bin", TestFiles::noise(100000, 9));
    }

private slots:
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(web()));
        server = std::make_unique<LocalService>(web());
        QVERIFY2(!server->url().isEmpty(), qPrintable(server->error()));
        // The address is known only once the server is running, so this comes after its
        // construction.
        qputenv("PELMORA_UPDATE_SERVER_URL", server->url().toString().toUtf8());
        qputenv("PELMORA_API_ENDPOINT_URL", "http://127.0.0.1:9/api.php");
    }

    void cleanup()
    {
        // Taken down in order of need: the installation before the server it downloads from, and
        // the server before the directory it serves.
        install.reset();
        server.reset();
        work.reset();
        qunsetenv("PELMORA_UPDATE_SERVER_URL");
        qunsetenv("PELMORA_API_ENDPOINT_URL");
        environment.reset();
    }

    void newLauncherBuildsFromChunks()
    {
        releaseOne();
        publish({"--chunks"});
        installWith(QString());
        QString log = runUpdate();
        QVERIFY2(log.contains(applied), qPrintable(log));
        // No stream at all may be used, even on this first run into an installation without the
        // client's files.
        QVERIFY2(!log.contains(streamed), qPrintable(log));
        expectClient();

        releaseTwo();
        publish({"--chunks"});
        // The second run meets the files of the first release, so unchanged parts of the big file
        // can be reused.
        log = runUpdate();
        QVERIFY2(log.contains(applied), qPrintable(log));
        QVERIFY2(!log.contains(streamed), qPrintable(log));
        expectClient();
        // A changed byte and an insertion in 6 MiB: a few chunks and index parts.
        const qint64 fetched = fetchedFor(log, QStringLiteral("data/world.pak"));
        // The bound is a twelfth of the 6 MiB file. Asking for more than 0 also rejects the -1
        // that stands for no chunk build.
        QVERIFY2(fetched > 0 && fetched < 512 * 1024, qPrintable(log));
    }

    // A list that names chunks the server does not have (an upload half done, a mirror
    // that copies only what it knows) still updates, from the streams.
    void newLauncherWithoutTheChunksTakesTheStreams()
    {
        releaseOne();
        publish({"--chunks"});
        // Removed after publishing, so the published list still names the chunks.
        QVERIFY(QDir(web() + "/ov/pelmora/12_bz.chunks").removeRecursively());
        installWith(QString());
        const QString log = runUpdate();
        QVERIFY2(log.contains(applied), qPrintable(log));
        QVERIFY2(!log.contains(built), qPrintable(log));
        expectClient();
    }

    void launchersOnBothKindsOfProfile_data()
    {
        QTest::addColumn<bool>("oldLauncher");
        QTest::addColumn<bool>("chunks");
        // The fourth pairing, this launcher with chunks, has its own test above, because there the
        // chunks must be used.
        QTest::newRow("an older launcher, a profile with chunks") << true << true;
        QTest::newRow("an older launcher, a profile without") << true << false;
        QTest::newRow("this launcher, a profile without chunks") << false << false;
    }

    void launchersOnBothKindsOfProfile()
    {
        QFETCH(bool, oldLauncher);
        QFETCH(bool, chunks);
        const QString old = qEnvironmentVariable("PELMORA_OLD_LAUNCHER");
        // Decided before anything is published, so a skipped row costs next to nothing.
        if (oldLauncher && old.isEmpty())
            QSKIP("PELMORA_OLD_LAUNCHER names no older launcher build (scripts/test-old-launcher sets it)");
        const QStringList options = chunks ? QStringList{"--chunks"} : QStringList{};
        releaseOne();
        publish(options);
        installWith(oldLauncher ? old : QString());
        QString log = runUpdate();
        QVERIFY2(log.contains(applied), qPrintable(log));
        // Holds in all three rows: either the launcher is an older one or the profile has no
        // chunks.
        QVERIFY2(!log.contains(built), qPrintable(log));
        expectClient();
        // The second round updates files that are already there, where the first one started
        // without them.
        releaseTwo();
        publish(options);
        log = runUpdate();
        QVERIFY2(log.contains(applied), qPrintable(log));
        expectClient();
    }
};

QTEST_GUILESS_MAIN(TestChunkCompat)
#include "tst_chunkcompat.moc"
