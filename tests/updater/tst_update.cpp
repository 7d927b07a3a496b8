#include "support/HandOverRecords.h"
#include "support/LauncherInstall.h"
#include "support/HttpTestServer.h"
#include "support/StaticWebServer.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QScopeGuard>
#include <QtTest>

#include <csignal>
#include <memory>

// Whole updates: pelmora.exe in a scratch installation against a real static web server
// on 127.0.0.1 serving what pelmora-publish wrote for a client folder.
class TestUpdate : public QObject {
    Q_OBJECT

    static constexpr char finished[] = "Проверка обновлений завершена. Запуск ПМ";
    static constexpr char applied[] = "Обновление успешно применено";

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<StaticWebServer> server;
    std::unique_ptr<LauncherInstall> install;

    QString client() const { return work->filePath("client"); }
    QString web() const { return work->filePath("web"); }
    QString stream(const QString &path) const { return web() + "/ov/pelmora/12_bz/" + path; }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    void publish()
    {
        QProcess publisher;
        publisher.start(PELMORA_TOOLS_DIR "/pelmora-publish", {"--jobs", "2", client(), web(), "12"});
        QVERIFY(publisher.waitForFinished(60000));
        QVERIFY2(publisher.exitCode() == 0, publisher.readAllStandardError().constData());
    }

    // Every file and folder of the installation with its content, but for what the
    // launcher keeps for itself (log, cache).
    QMap<QString, QByteArray> snapshot() const { return snapshot(install->path(), true); }

    // The same of any folder; `ownFilesLeftOut` false takes everything.
    static QMap<QString, QByteArray> snapshot(const QString &root, bool ownFilesLeftOut = false)
    {
        QMap<QString, QByteArray> files;
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = QDir(root).relativeFilePath(path);
            if (ownFilesLeftOut && (relative == "pelmora.log" || relative.startsWith("update_cache")))
                continue;
            files.insert(relative, it.fileInfo().isDir() ? QByteArray("<dir>")
                                                         : QCryptographicHash::hash(TestFiles::read(path), QCryptographicHash::Md5));
        }
        return files;
    }

    // Runs one launcher to the end of its update step; returns what it logged.
    QString runUpdate(const QStringList &arguments = {"-silent"}, int finishedCount = 1)
    {
        const int before = install->log().size();
        const int already = install->countInLog(finished);
        QProcess *launcher = install->start(arguments);
        const bool done = install->waitForLog(finished, already + finishedCount, 60000);
        launcher->terminate();
        launcher->waitForFinished(10000);
        [&] { QVERIFY2(done, qPrintable(install->log().mid(before))); }();
        return install->log().mid(before);
    }

private slots:
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        work = std::make_unique<QTemporaryDir>();
        writeFile(client() + "/game.exe", "MZ game launcher v1");
        writeFile(client() + "/data/level1.pak", TestFiles::noise(300000, 1));
        writeFile(client() + "/data/Текстуры/небо.dds", QByteArray(200000, 'x') + "sky");
        writeFile(client() + "/data/level2.pak", TestFiles::noise(120000, 2));
        writeFile(client() + "/readme.txt", "Добро пожаловать\n");
        publish();
        server = std::make_unique<StaticWebServer>(web());
        QVERIFY(server->isRunning());
        qputenv("PELMORA_UPDATE_SERVER_URL", server->url().toString().toUtf8());
        // Records stay in the key: the status endpoint refuses at once.
        qputenv("PELMORA_API_ENDPOINT_URL", "http://127.0.0.1:9/api.php");
        install = std::make_unique<LauncherInstall>();
        install->addExecutable();
        install->writeConfig(LauncherInstall::configText("12"));
    }

    void cleanup()
    {
        install.reset();
        server.reset();
        work.reset();
        qunsetenv("PELMORA_UPDATE_SERVER_URL");
        qunsetenv("PELMORA_API_ENDPOINT_URL");
        environment.reset();
    }

    void freshInstallationIsFilled()
    {
        const QString log = runUpdate();
        QVERIFY2(log.contains(applied), qPrintable(log));
        for (const char *path : {"game.exe", "data/level1.pak", "data/Текстуры/небо.dds", "data/level2.pak", "readme.txt"})
            QCOMPARE(TestFiles::read(install->filePath(path)), TestFiles::read(client() + "/" + path));
        // Every verified copy was moved into place; parked files are gone.
        QCOMPARE(QDir(install->filePath("update_cache")).entryList(QDir::Files), QStringList());
        QVERIFY(HandOverRecords::withAction("update").isEmpty());
    }

    void leftoversOfAnInterruptedRunAreSwept()
    {
        runUpdate();
        // A run that died while writing leaves temporary files; a verified copy stays.
        const QString cache = install->filePath("update_cache");
        writeFile(cache + "/0123456789abcdef0123456789abcdef.aB3xYz", "half written");
        writeFile(cache + "/0123456789abcdef0123456789abcdef", "a copy named by its digest");
        runUpdate({"-silent", "-nofastcheck"});
        QCOMPARE(QDir(cache).entryList(QDir::Files), QStringList{"0123456789abcdef0123456789abcdef"});
    }

    void fastCheckAfterACompleteCheckFoundNothing()
    {
        runUpdate();
        const QString second = runUpdate();
        QVERIFY2(second.contains("Обновление не требуется"), qPrintable(second));
        QVERIFY(!second.contains("Скачиваем файл"));
        const int lists = server->requestCount(".list");
        const QString third = runUpdate();
        QVERIFY2(third.contains("Быстрая проверка. Обновление не требуется"), qPrintable(third));
        QCOMPARE(server->requestCount(".list"), lists); // ended after .hash
        // -nofastcheck still reads the list.
        const QString fourth = runUpdate({"-silent", "-nofastcheck"});
        QVERIFY(!fourth.contains("Быстрая проверка"));
        QCOMPARE(server->requestCount(".list"), lists + 1);
    }

    void oneChangedFileDownloadsOnlyThatFile()
    {
        runUpdate();
        writeFile(client() + "/data/level2.pak", TestFiles::noise(150000, 3));
        publish();
        const QString log = runUpdate();
        QCOMPARE(log.count("Скачиваем файл"), 1);
        QVERIFY(log.contains("Скачиваем файл data/level2.pak"));
        QVERIFY(log.contains("Удаляем временный файл")); // the old version was parked, then dropped
        QCOMPARE(TestFiles::read(install->filePath("data/level2.pak")), TestFiles::read(client() + "/data/level2.pak"));
    }

    void fileCorruptedOnServerFailsAndChangesNothing()
    {
        runUpdate();
        writeFile(client() + "/data/level1.pak", TestFiles::noise(300000, 4));
        writeFile(client() + "/readme.txt", "v2\n");
        publish();
        QByteArray corrupt = TestFiles::read(stream("data/level1.pak"));
        corrupt[corrupt.size() / 2] = char(corrupt[corrupt.size() / 2] ^ 0x55);
        writeFile(stream("data/level1.pak"), corrupt);
        const QMap<QString, QByteArray> before = snapshot();

        const QString log = runUpdate();
        QCOMPARE(log.count("Exception Контрольная сумма не совпадает! data/level1.pak"), 3);
        QVERIFY(log.contains("Скачиваем файл data/level1.pak попытка 3"));
        QVERIFY(log.contains("UPDATE FAILED 1"));
        QVERIFY(!log.contains(applied));
        QCOMPARE(snapshot(), before);
        QCOMPARE(server->requestCount("/data/level1.pak"), 1 + 3); // the first install, then three attempts
        int reported = 0;
        for (const auto &record : HandOverRecords::withAction("update"))
            reported += record.params().value("error_text").toString() ==
                        "Контрольная сумма не совпадает! data/level1.pak";
        QCOMPARE(reported, 3);
    }

    void missingHashFailsAfterOneAttempt()
    {
        QVERIFY(QFile::remove(web() + "/ov/pelmora/12_bz.hash"));
        const QString log = runUpdate();
        QCOMPARE(log.count("Exception Не удалось скачать файл .hash. Ошибка 404"), 1);
        QCOMPARE(server->requestCount("12_bz.hash"), 1);
        QCOMPARE(server->requestCount(".list"), 0);
        QCOMPARE(HandOverRecords::withAction("update").size(), 1);
    }

    void failedInstallationRollsBack()
    {
        runUpdate();
        writeFile(client() + "/data/level1.pak", TestFiles::noise(300000, 5));
        writeFile(client() + "/data/level2.pak", TestFiles::noise(100000, 6));
        writeFile(client() + "/readme.txt", "v3\n");
        publish();
        // data/level2.pak (second in list order after data/level1.pak) cannot be
        // replaced: a folder with content stands in its place.
        QVERIFY(QFile::remove(install->filePath("data/level2.pak")));
        writeFile(install->filePath("data/level2.pak/keep.txt"), "mine");
        const QMap<QString, QByteArray> before = snapshot();

        const QString log = runUpdate();
        QVERIFY2(log.contains("Exception Не удалось заменить файл"), qPrintable(log));
        QVERIFY(log.contains("Откатываем изменения файлов"));
        QVERIFY(log.contains("Откат изменений. Перемещаем файл data/level1.pak"));
        QVERIFY(!log.contains("Ошибка отката изменения файлов!"));
        QVERIFY(!log.contains(applied));
        QCOMPARE(snapshot(), before);
    }

    // The path field is the last part of the address, and the name in messages, as the
    // list writes it; only where the file goes is normalised.
    void pathFieldIsTheAddressAsWritten()
    {
        const QString profile = web() + "/ov/pelmora/12_bz";
        QVERIFY(QFile::rename(profile + "/data/level1.pak", profile + "/data\\level1.pak"));
        QByteArray list = TestFiles::read(web() + "/ov/pelmora/12_bz.list");
        QVERIFY(list.contains(";data/level1.pak;"));
        list.replace(";data/level1.pak;", ";data\\level1.pak;");
        writeFile(web() + "/ov/pelmora/12_bz.list", list);
        writeFile(web() + "/ov/pelmora/12_bz.hash", QCryptographicHash::hash(list, QCryptographicHash::Md5).toHex());

        const QString log = runUpdate();
        QVERIFY2(log.contains(applied), qPrintable(log));
        QVERIFY(log.contains("Скачиваем файл data\\level1.pak\r\n"));
        QVERIFY(log.contains("Успешно скачан файл data\\level1.pak\r\n"));
        QCOMPARE(TestFiles::read(install->filePath("data/level1.pak")), TestFiles::read(client() + "/data/level1.pak"));
    }

    // Received (its checksum right) before its lines are read: a bad line comes after.
    void listWithABadLineIsReceivedFirst()
    {
        QByteArray list = TestFiles::read(web() + "/ov/pelmora/12_bz.list") + "not a line\n";
        writeFile(web() + "/ov/pelmora/12_bz.list", list);
        writeFile(web() + "/ov/pelmora/12_bz.hash", QCryptographicHash::hash(list, QCryptographicHash::Md5).toHex());
        const QString log = runUpdate();
        const int received = log.indexOf("Получен список файлов обновления");
        QVERIFY2(received >= 0, qPrintable(log));
        QVERIFY(log.indexOf("Не правильный формат файла .list") > received);
        QVERIFY(!log.contains("Скачиваем файл"));
    }

    void linksLeadNowhere_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("message");
        QTest::newRow("a folder of the game") << "data" << "проходит через ссылку";
        QTest::newRow("update_cache") << "update_cache" << "Не удалось создать директорию для записи файлов!";
    }

    // A link inside the program's folder would carry the update's writes, parking and
    // rollback to wherever it points: the update stops before changing anything.
    void linksLeadNowhere()
    {
        QFETCH(QString, link);
        QFETCH(QString, message);
        const QString elsewhere = work->filePath("elsewhere");
        writeFile(elsewhere + "/level1.pak", "not the game's");
        writeFile(elsewhere + "/unrelated.txt", "someone else's");
        const QMap<QString, QByteArray> outsideBefore = snapshot(elsewhere);
        QDir(install->filePath(link)).removeRecursively();
        QVERIFY(QFile::link(elsewhere, install->filePath(link)));

        const QString log = runUpdate();
        QVERIFY2(log.contains(message), qPrintable(log));
        QVERIFY(!log.contains(applied));
        QCOMPARE(snapshot(elsewhere), outsideBefore);
    }

    // A pelmora_new.exe that this run did not install (left by anything else, and put
    // back by the rollback) never runs, though the list brings a new launcher.
    void rolledBackInstallationStartsNoLauncher()
    {
        runUpdate();
        writeFile(client() + "/pelmora.exe", TestFiles::read(PELMORA_EXE_PATH) + "\nnew launcher build\n");
        writeFile(client() + "/data/level2.pak", TestFiles::noise(100000, 7));
        publish();
        const QString marker = install->filePath("stale-launcher-ran");
        writeFile(install->filePath("pelmora_new.exe"), "#!/bin/sh\ntouch '" + marker.toUtf8() + "'\n");
        QVERIFY(QFile::setPermissions(install->filePath("pelmora_new.exe"), QFile::ReadOwner | QFile::WriteOwner |
                                                                               QFile::ExeOwner));
        QVERIFY(QFile::remove(install->filePath("data/level2.pak")));
        writeFile(install->filePath("data/level2.pak/keep.txt"), "mine");

        const QString log = runUpdate();
        QVERIFY2(log.contains("Откатываем изменения файлов"), qPrintable(log));
        QVERIFY(!log.contains("Запускается процедура самообновления"));
        QTest::qWait(500);
        QVERIFY(!QFile::exists(marker));
        QVERIFY(TestFiles::read(install->filePath("pelmora_new.exe")).startsWith("#!/bin/sh"));
    }

    // A launcher killed in the middle of a big download leaves what arrived in
    // update_cache; the next run asks a server that knows byte ranges only for the rest.
    void killedDownloadResumesInTheNextRun()
    {
        const QByteArray world = TestFiles::noise(24 * 1024 * 1024, 7);
        writeFile(client() + "/data/world.pak", world);
        publish();
        const QByteArray packed = TestFiles::read(stream("data/world.pak"));
        // What was published, from a server that knows byte ranges; the big file comes
        // slowly the first time, so that the launcher can be killed in its middle.
        HttpTestServer ranges;
        bool slow = true;
        QDirIterator published(web(), QDir::Files, QDirIterator::Subdirectories);
        while (published.hasNext()) {
            const QString path = published.next();
            const QByteArray content = TestFiles::read(path);
            ranges.route("/" + QDir(web()).relativeFilePath(path), [content, &slow](const HttpTestServer::Request &request) {
                HttpTestServer::Response answer = HttpTestServer::Response::ranged(request, content, "\"v1\"", {});
                if (slow && content.size() > 1024 * 1024) {
                    answer.chunkSize = 256 * 1024;
                    answer.chunkIntervalMs = 20;
                }
                return answer;
            });
        }
        qputenv("PELMORA_UPDATE_SERVER_URL", ranges.url("/").toEncoded());

        const QString hex = QCryptographicHash::hash(world, QCryptographicHash::Md5).toHex();
        const QString part = install->filePath("update_cache/" + hex + ".part");
        QProcess *launcher = install->start({"-silent"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() >= packed.size() / 3, 60000);
        ::kill(pid_t(launcher->processId()), SIGKILL);
        QVERIFY(launcher->waitForFinished(60000));
        slow = false;
        QTRY_COMPARE_WITH_TIMEOUT(ranges.openConnections(), 0, 60000); // nothing more goes to the dead one
        const QByteArray kept = TestFiles::read(part);
        QVERIFY(kept.size() < packed.size());
        QVERIFY(packed.startsWith(kept));
        QVERIFY(QFile::exists(install->filePath("update_cache/" + hex + ".resume")));

        const int before = ranges.requests().size();
        const qint64 sentBefore = ranges.bodyBytesSent();
        const QString log = runUpdate();
        QVERIFY2(log.contains(QString("Докачиваем файл data/world.pak с байта %1").arg(kept.size())), qPrintable(log));
        QVERIFY(log.contains(applied));
        QVERIFY(TestFiles::read(install->filePath("data/world.pak")) == world);
        QVERIFY(!QFile::exists(part));
        // The second run fetched the manifests and the rest of the big file, nothing more:
        // the small files' verified copies were already in update_cache.
        QStringList asked;
        for (int i = before; i < ranges.requests().size(); ++i)
            asked << ranges.requests().at(i).path() + " " + ranges.requests().at(i).header("Range");
        QCOMPARE(asked, (QStringList{"/ov/pelmora/12_bz.hash ", "/ov/pelmora/12_bz.list ",
                                     QString("/ov/pelmora/12_bz/data/world.pak bytes=%1-").arg(kept.size())}));
        const qint64 manifests = QFileInfo(web() + "/ov/pelmora/12_bz.hash").size() +
                                 QFileInfo(web() + "/ov/pelmora/12_bz.list").size();
        QCOMPARE(ranges.bodyBytesSent() - sentBefore, manifests + packed.size() - kept.size());
    }

    // More files than the launcher works on at once, the new launcher listed after most
    // of them: every file is fetched, all are installed in the order of the list, and
    // then the new launcher takes over.
    void listLongerThanTheWindow()
    {
        const int count = 1100;
        for (int i = 0; i < count; ++i)
            writeFile(client() + QStringLiteral("/many/%1.txt").arg(i, 4, 10, QLatin1Char('0')), QByteArray::number(i));
        const QByteArray newLauncher = TestFiles::read(PELMORA_EXE_PATH) + "\nnew launcher build\n";
        writeFile(client() + "/pelmora.exe", newLauncher);
        publish();

        const QString log = runUpdate({"-silent"}, 1);
        QVERIFY2(log.contains(QStringLiteral("Все файлы (%1)").arg(count + 6)), qPrintable(log.right(3000)));
        QVERIFY2(log.contains("Запускается процедура самообновления"), qPrintable(log.right(3000)));
        QCOMPARE(TestFiles::read(install->filePath("pelmora.exe")), newLauncher);
        for (int i = 0; i < count; i += 97) {
            const QString path = QStringLiteral("many/%1.txt").arg(i, 4, 10, QLatin1Char('0'));
            QCOMPARE(TestFiles::read(install->filePath(path)), QByteArray::number(i));
        }
        // Installed in the order of the list, whatever order the downloads ended in.
        QStringList listed;
        for (const QByteArray &line : TestFiles::read(web() + "/ov/pelmora/12_bz.list").split('\n'))
            if (line.contains(";many/"))
                listed << QString::fromUtf8(line.mid(line.indexOf(";many/") + 1)).section(';', 0, 0);
        QStringList installed;
        const QRegularExpression moved(QStringLiteral("(?:Перемещаем|Копируем) файл +\\S+ в (many/\\S+)"));
        for (auto it = moved.globalMatch(log.section("Все файлы", 1, 1)); it.hasNext();) {
            const QString path = it.next().captured(1);
            if (!installed.contains(path))
                installed << path;
        }
        QCOMPARE(installed.size(), count);
        QCOMPARE(installed, listed);
    }

    void launcherUpdatesItself_data()
    {
        QTest::addColumn<bool>("hardLinks");
        QTest::newRow("hard links") << true;
        // A client on a FAT32 or exFAT disk: the old launcher is kept as a copy instead.
        QTest::newRow("no hard links") << false;
    }

    void launcherUpdatesItself()
    {
        QFETCH(bool, hardLinks);
        if (!hardLinks)
            qputenv("PELMORA_TEST_NO_HARD_LINKS", "1");
        const auto restore = qScopeGuard([] { qunsetenv("PELMORA_TEST_NO_HARD_LINKS"); });
        // The new launcher is this build with a mark at its end: it runs the same.
        const QByteArray newLauncher = TestFiles::read(PELMORA_EXE_PATH) + "\nnew launcher build\n";
        writeFile(client() + "/pelmora.exe", newLauncher);
        publish();

        // The first process installs pelmora_new.exe, starts it and ends; the second
        // takes over, moves itself into place and finishes the update step.
        const QString log = runUpdate({"-silent"}, 1);
        QVERIFY2(log.contains("Запускается процедура самообновления"), qPrintable(log));
        QCOMPARE(log.count("Vorlix Пелмора. Версия"), 2);
        QVERIFY2(log.contains("Перемещаем файл pelmora.exe в pelmora_old.exe"), qPrintable(log));
        QVERIFY(log.contains("Перемещаем файл pelmora_new.exe в pelmora.exe"));
        QCOMPARE(log.count(applied), 2);
        QCOMPARE(TestFiles::read(install->filePath("pelmora.exe")), newLauncher);
        QVERIFY(!QFile::exists(install->filePath("pelmora_new.exe")));
        QVERIFY(!QFile::exists(install->filePath("pelmora_old.exe")));
        QCOMPARE(TestFiles::read(install->filePath("game.exe")), TestFiles::read(client() + "/game.exe"));
    }

    // A new launcher that cannot take the old one's place (here its parking name is a
    // folder holding a file) is not downloaded, installed and restarted into the same
    // failure at every later start.
    void failedTakeoverIsNotRepeated()
    {
        const QByteArray oldLauncher = TestFiles::read(install->filePath("pelmora.exe"));
        writeFile(client() + "/pelmora.exe", TestFiles::read(PELMORA_EXE_PATH) + "\nnew launcher build\n");
        publish();
        writeFile(install->filePath("pelmora_old.exe/left by hand"), "x");

        const QString first = runUpdate({"-silent"}, 1);
        QVERIFY2(first.contains("Запускается процедура самообновления"), qPrintable(first));
        QVERIFY2(first.contains("Откатываем изменения файлов"), qPrintable(first));
        QVERIFY2(first.contains("Новая версия ПМ не смогла заменить прежнюю"), qPrintable(first));
        QCOMPARE(TestFiles::read(install->filePath("pelmora.exe")), oldLauncher);
        install->killStrays(); // the restarted one, waiting at its login window

        // Full checks, as on the following days.
        for (int run = 0; run < 2; ++run) {
            const QString next = runUpdate({"-silent", "-nofastcheck"});
            QVERIFY2(!next.contains("Запускается процедура самообновления"), qPrintable(next));
            QVERIFY2(next.contains("Самообновление пропущено"), qPrintable(next));
            QCOMPARE(next.count("Vorlix Пелмора. Версия"), 1);
            QCOMPARE(TestFiles::read(install->filePath("pelmora.exe")), oldLauncher);
        }

        // A later launcher is tried again, and this time it takes over.
        QVERIFY(QDir(install->filePath("pelmora_old.exe")).removeRecursively());
        const QByteArray newer = TestFiles::read(PELMORA_EXE_PATH) + "\nnewer launcher build\n";
        writeFile(client() + "/pelmora.exe", newer);
        publish();
        const QString last = runUpdate({"-silent", "-nofastcheck"});
        QVERIFY2(last.contains("Запускается процедура самообновления"), qPrintable(last));
        QVERIFY2(last.contains("Перемещаем файл pelmora_new.exe в pelmora.exe"), qPrintable(last));
        QCOMPARE(TestFiles::read(install->filePath("pelmora.exe")), newer);
    }
};

QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"
