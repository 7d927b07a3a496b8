// The launcher on a player's link: pelmora.exe in a scratch installation installs a
// small client that pelmora-publish wrote with --chunks, from the service's static
// server (which answers byte ranges), reached only through tools/link-emulator: a
// round trip and a bottleneck, and connections cut after a few hundred KiB, one
// connection stalled midway, or a rate cap far below the link's rate.
//
// The clean install over the same link, once for the whole test, is what the others
// are measured against: the bytes that crossed the link and the time taken. Lower
// bounds are the link's and the cap's and are strict; upper bounds leave a busy
// machine seconds to spare.
#include "core/MaxRate.h"
#include "support/EmulatedLink.h"
#include "support/LauncherInstall.h"
#include "support/LocalService.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "updater/FileObject.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

constexpr char finished[] = "Проверка обновлений завершена. Запуск ПМ";
constexpr char applied[] = "Обновление успешно применено";
constexpr char built[] = "Собран из частей файл";
// A file whose chunk build failed is fetched again as its whole bzip2 stream.
constexpr char fellBack[] = "не собран из частей";

// 20 ms round trip, 200 Mbit/s: a good home link, fast enough that the client's bytes
// take a fraction of a second on it.
const QStringList playersLink{"--delay-ms", "10", "--rate-mbit", "200"};

// A run that does not end well within this has failed, however busy the machine.
constexpr int runTimeoutMs = 90000;
// A range request may fall silent for a third of the launcher's request time-out once
// its answer has begun (RangeFetch); the stall outlasts that by far.
constexpr int silenceBoundMs = FileObject::defaultRequestTimeoutMs / 3;
constexpr int stallSeconds = 40;
// A stalled connection may cost its silence bound and a resumption, and a busy machine
// some seconds more; a launcher that waits for the stall to end, or for its whole
// request time-out, takes longer.
constexpr int stallAllowanceMs = 25000;
static_assert(silenceBoundMs + 10000 <= stallAllowanceMs &&
                  stallAllowanceMs + 5000 <=
                      std::min(stallSeconds * 1000, FileObject::defaultRequestTimeoutMs),
              "the allowance must sit between the silence bound and the stall");

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

struct LinkRun {
    bool done = false;
    qint64 ms = 0;
    QString log;
    QJsonObject link;

    qint64 bytes() const { return qint64(link.value("bytes_down").toDouble()); }
    int count(const char *key) const { return link.value(QLatin1String(key)).toInt(); }
};

} // namespace

class TestLinkUpdate : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    std::unique_ptr<LocalService> server;
    LinkRun clean;

    QString client() const { return work.filePath("client"); }
    QString web() const { return work.filePath("web"); }

    qint64 clientBytes() const
    {
        qint64 size = 0;
        for (QDirIterator it(client(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            size += QFileInfo(it.next()).size();
        return size;
    }

    // A fresh installation through a link of `linkOptions` (beyond the player's link),
    // the launcher given `arguments` beyond -silent.
    LinkRun install(const QStringList &linkOptions, const QStringList &arguments = {})
    {
        LinkRun run;
        TestEnvironment environment;
        EmulatedLink link(PELMORA_LINK_EMULATOR_PATH, server->url(), playersLink + linkOptions);
        [&] {
            QVERIFY2(!link.url().isEmpty(), qPrintable(link.error()));
        }();
        if (link.url().isEmpty())
            return run;
        environment.useUpdateServer(link.url());
        LauncherInstall installation;
        installation.addExecutable();
        installation.writeConfig(LauncherInstall::configText("12"));

        QElapsedTimer clock;
        clock.start();
        QProcess *launcher = installation.start(QStringList{"-silent"} + arguments);
        // A launcher that ends before its last line (a crash, a refusal) is not waited for.
        QDeadlineTimer deadline(runTimeoutMs);
        while (!(run.done = installation.countInLog(finished) > 0) && !deadline.hasExpired() &&
               launcher->state() != QProcess::NotRunning)
            QTest::qWait(20);
        run.ms = clock.elapsed();
        launcher->terminate();
        launcher->waitForFinished(10000);
        run.link = link.stop();
        run.log = installation.log();
        [&] {
            QVERIFY2(run.done, qPrintable(run.log));
            QVERIFY2(run.log.contains(applied), qPrintable(run.log));
            QVERIFY2(!run.log.contains(fellBack), qPrintable(run.log));
            QVERIFY2(run.log.contains(built), qPrintable(run.log));
            QVERIFY2(!run.link.isEmpty(), qPrintable(link.error()));
            expectClient(installation);
        }();
        return run;
    }

    // The installation holds exactly the client's files.
    void expectClient(const LauncherInstall &installation)
    {
        QDirIterator it(client(), QDir::Files, QDirIterator::Subdirectories);
        int files = 0;
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = QDir(client()).relativeFilePath(path);
            QVERIFY2(TestFiles::read(installation.filePath(relative)) == TestFiles::read(path),
                     qPrintable(relative));
            ++files;
        }
        QVERIFY(files > 0);
    }

private slots:
    // A few files, one of 6 MiB so that cuts land in the middle of its answers, none
    // compressible, so that what crosses the link is the client's size.
    void initTestCase()
    {
        QVERIFY(work.isValid());
        writeFile(client() + "/game.exe", "MZ game v1");
        writeFile(client() + "/data/world.pak", TestFiles::noise(6 * 1024 * 1024, 1));
        writeFile(client() + "/data/sounds.pak", TestFiles::noise(700 * 1024, 2));
        writeFile(client() + "/data/Текстуры/небо.dds", TestFiles::noise(300 * 1024, 3));
        writeFile(client() + "/readme.txt", QByteArray("Read me.\n").repeated(100));
        QVERIFY(QDir().mkpath(web()));
        QProcess publisher;
        publisher.start(PELMORA_PUBLISH_PATH, {"--chunks", "--jobs", "2", client(), web(), "12"});
        QVERIFY(publisher.waitForFinished(120000));
        QVERIFY2(publisher.exitCode() == 0, publisher.readAllStandardError().constData());
        server = std::make_unique<LocalService>(web());
        QVERIFY2(!server->url().isEmpty(), qPrintable(server->error()));

        clean = install({});
        if (QTest::currentTestFailed())
            return;
        qInfo("clean link: %lld ms, %lld bytes on the link, %d connections", clean.ms, clean.bytes(),
              clean.count("connections"));
        QVERIFY(clean.bytes() >= clientBytes());
    }

    void cleanupTestCase() { server.reset(); }

    // Every connection is reset after `cutAfter` bytes: what arrived is kept, the rest of
    // each range asked again, and no file falls back to its whole stream, so the link
    // carries hardly more than over the clean link.
    void cutConnections_data()
    {
        QTest::addColumn<int>("cutAfter");
        // Ranges are up to 1 MiB long: these land in the middle of answers.
        QTest::newRow("cut after 256 KiB") << 256 * 1024;
        QTest::newRow("cut after 700 KB") << 700000;
    }

    void cutConnections()
    {
        QFETCH(int, cutAfter);
        const LinkRun run = install({"--cut-after-bytes", QString::number(cutAfter)});
        if (QTest::currentTestFailed())
            return;
        qInfo("%lld ms, %lld bytes on the link (clean: %lld ms, %lld bytes), %d connections, %d cut", run.ms,
              run.bytes(), clean.ms, clean.bytes(), run.count("connections"), run.count("cuts"));
        QVERIFY2(run.count("cuts") > 0, "the link cut nothing: the case shows nothing");
        QVERIFY2(
            run.bytes() * 5 <= clean.bytes() * 6,
            qPrintable(QStringLiteral("%1 bytes on the link, clean %2").arg(run.bytes()).arg(clean.bytes())));
    }

    // One connection brings no byte for longer than the launcher's silence bound, in the
    // middle of the bytes: it is dropped and its range asked again elsewhere, long
    // before the stall would end.
    void stalledConnection()
    {
        const LinkRun run = install({"--stall-seconds", QString::number(stallSeconds),
                                     "--stall-after-link-bytes", QString::number(clean.bytes() / 2)});
        if (QTest::currentTestFailed())
            return;
        qInfo("%lld ms with a %d s stall (clean: %lld ms), %lld bytes on the link", run.ms, stallSeconds,
              clean.ms, run.bytes());
        QCOMPARE(run.count("stalls"), 1);
        QVERIFY2(run.ms <= clean.ms + stallAllowanceMs,
                 qPrintable(QStringLiteral("%1 ms, clean %2 ms").arg(run.ms).arg(clean.ms)));
    }

    // A cap far below the link's rate holds over the whole installation: the bytes that
    // crossed the link take at least their time at the cap (less a tenth for the
    // bucket's burst), and not very much more.
    void rateCap()
    {
        const int kib = 1500;
        const LinkRun run = install({}, {QStringLiteral("-maxrate=%1").arg(kib)});
        if (QTest::currentTestFailed())
            return;
        const qint64 atCapMs = run.bytes() * 1000 / (kib * MaxRate::bytesPerKib);
        qInfo("%lld ms for %lld bytes at %d KiB/s: %lld ms at the cap", run.ms, run.bytes(), kib, atCapMs);
        QVERIFY2(run.ms * 10 >= atCapMs * 9,
                 qPrintable(QStringLiteral("%1 ms, %2 ms at the cap").arg(run.ms).arg(atCapMs)));
        QVERIFY2(run.ms <= 2 * atCapMs + 8000,
                 qPrintable(QStringLiteral("%1 ms, %2 ms at the cap").arg(run.ms).arg(atCapMs)));
    }
};

QTEST_GUILESS_MAIN(TestLinkUpdate)
#include "tst_linkupdate.moc"
