#include "PeakMemory.h"
#include "support/HttpTestServer.h"
#include "support/LauncherInstall.h"
#include "support/TestEnvironment.h"

#include <QCryptographicHash>
#include <QtTest>

#include <memory>

using Response = HttpTestServer::Response;

// pelmora.exe updating from a list of very many entries, against a loopback server: what
// the launcher holds at once must not grow with the length of the list.
class TestUpdateMemory : public QObject {
    Q_OBJECT

    static constexpr char finished[] = "Проверка обновлений завершена. Запуск ПМ";
    static constexpr char emptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<HttpTestServer> server;
    std::unique_ptr<LauncherInstall> install;

    static QString entryPath(int i)
    {
        // A thousand files a folder; lines of 81 bytes, so that 390,000 entries, the
        // most a list within its bound holds, make a list of 31.6 MB.
        return QStringLiteral("d%1/%2")
            .arg(i / 1000, 3, 10, QLatin1Char('0'))
            .arg(i, 6, 10, QLatin1Char('0'));
    }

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

    // Every listed file is installed and right (empty files): the launcher only compares.
    // Before it worked through the list in a window, it held a file object, its check and
    // the parsed entry for every entry at once: about 200 MiB at 100,000 entries, where
    // it now takes about 41 (a launcher with a short list takes about 33).
    void longListOfInstalledFiles_data()
    {
        QTest::addColumn<int>("entries");
        QTest::addColumn<qint64>("boundMiB");
        QTest::newRow("100,000 entries") << 100000 << qint64(120);
    }

    void longListOfInstalledFiles()
    {
        if (!PeakMemory::meaningful())
            QSKIP("peak memory means nothing in a sanitizer build");
        QFETCH(int, entries);
        QFETCH(qint64, boundMiB);

        QByteArray list;
        const QByteArray fields = QByteArray(emptyMd5) + ";00112233445566778899aabbccddeeff;14;";
        for (int i = 0; i < entries; ++i) {
            const QString path = entryPath(i);
            if (i % 1000 == 0)
                QVERIFY(QDir().mkpath(install->filePath(path.section('/', 0, -2))));
            QFile file(install->filePath(path));
            QVERIFY(file.open(QIODevice::WriteOnly));
            list += fields + path.toUtf8() + '\n';
        }
        server->route("/ov/pelmora/12_bz.hash", Response::ok(QCryptographicHash::hash(list, QCryptographicHash::Md5).toHex()));
        server->route("/ov/pelmora/12_bz.list", Response::ok(list));

        QProcess *launcher = install->start({"-silent"});
        const bool done = install->waitForLog(finished, 1, 120000);
        const qint64 peak = PeakMemory::peakOf(launcher->processId());
        launcher->terminate();
        launcher->waitForFinished(10000);
        const QString log = install->log();
        QVERIFY2(done, qPrintable(log.right(2000)));
        QVERIFY2(log.contains("Обновление не требуется"), qPrintable(log.right(2000)));
        QVERIFY2(log.contains(QStringLiteral("Начинаем проверку и скачивание %1 файлов").arg(entries)),
                 qPrintable(log.right(2000)));
        if (peak < 0)
            QSKIP("the kernel does not tell a process's peak memory");
        qInfo() << "peak of the launcher:" << peak / 1024 / 1024 << "MiB for" << entries << "entries";
        QVERIFY2(peak < boundMiB * 1024 * 1024, qPrintable(QString::number(peak / 1024 / 1024)));
    }
};

QTEST_GUILESS_MAIN(TestUpdateMemory)
#include "tst_updatememory.moc"
