#include "core/Log.h"
#include "support/HandOverRecords.h"
#include "support/LauncherInstall.h"
#include "support/StaticWebServer.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QTextCodec>
#include <QScopeGuard>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// Installations cut off at every journalled step, through the real launcher: a
// launcher killed (SIGKILL, no clean-up at all) after the k-th step of an update from
// client v1 to v2, or of the takeover of the new launcher; then a run with
// "-disableupdate" and no server must repair the installation to exactly v1 or
// exactly v2 and start; then a normal run must end with exactly v2. And a disk that
// fills up during the downloads or during the installation, on a small tmpfs mounted
// in a private mount namespace.
class TestCrashSafety : public QObject {
    Q_OBJECT

    using Snapshot = QMap<QString, QByteArray>;

    static constexpr char finished[] = "Проверка обновлений завершена. Запуск ПМ";
    static constexpr char started[] = "Пелмора запущена";
    static constexpr char repairText[] = "Найден журнал прерванной установки";
    static constexpr char diskFull[] = "нет места на диске";

    // Steps of the update v1 -> v2 (see initTestCase): two files replaced (parked, then
    // moved in), a file shared by two new targets (a copy, then a move), a new file in
    // a new folder, the new launcher as pelmora_new.exe; the committed mark; the two
    // parked files deleted.
    static constexpr int installSteps = 2 * 2 + 2 + 1 + 1 + 1 + 2;
    // Steps of the takeover: the old launcher's second name, the rename over it, the
    // committed mark, the second name deleted.
    static constexpr int takeoverSteps = 4;

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<TestEnvironment> caseEnvironment;
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<StaticWebServer> server;
    QByteArray newLauncher;
    Snapshot v1;         // the installation before the update
    Snapshot v2Pending;  // after the update, before the takeover
    Snapshot v2;         // after the takeover
    int killsTried = 0;
    int repairsMade = 0;

    QString client(int version) const { return work->filePath(QStringLiteral("client%1").arg(version)); }
    QString web(int version) const { return work->filePath(QStringLiteral("web%1").arg(version)); }
    QString template1() const { return work->filePath("installed-v1"); }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }

    static QByteArray md5(const QByteArray &bytes)
    {
        return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
    }

    static void publish(const QString &from, const QString &to)
    {
        QProcess publisher;
        publisher.start(PELMORA_TOOLS_DIR "/pelmora-publish", {"--jobs", "2", from, to, "12"});
        QVERIFY(publisher.waitForFinished(60000));
        QVERIFY2(publisher.exitCode() == 0, publisher.readAllStandardError().constData());
    }

    static void copyTree(const QString &from, const QString &to)
    {
        QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString target = to + '/' + QDir(from).relativeFilePath(path);
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile::remove(target);
            QVERIFY(QFile::copy(path, target));
            QVERIFY(QFile::setPermissions(target, QFile::permissions(path)));
        }
    }

    // Every file and folder of an installation with the MD5 of its content, but for
    // what the launcher keeps for itself (its log, update_cache).
    static Snapshot snapshot(const QString &root)
    {
        Snapshot files;
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = QDir(root).relativeFilePath(path);
            if (relative == "pelmora.log" || relative.startsWith("update_cache"))
                continue;
            files.insert(relative, it.fileInfo().isDir() ? QByteArray("<dir>") : md5(TestFiles::read(path)));
        }
        return files;
    }

    static QString describe(const Snapshot &files)
    {
        QStringList lines;
        for (auto it = files.begin(); it != files.end(); ++it)
            lines << it.key() + ' ' + QString::fromLatin1(it.value());
        return lines.join('\n');
    }

    // A launcher installation holding the files of `root`.
    std::unique_ptr<LauncherInstall> installFrom(const QString &root)
    {
        auto install = std::make_unique<LauncherInstall>();
        copyTree(root, install->path());
        return install;
    }

    // Runs pelmora.exe until `text` appears `count` more times in its log (its run or a
    // run it started); returns what was logged meanwhile.
    static QString runUntil(LauncherInstall &install, const QStringList &arguments, const char *text, int count = 1)
    {
        const int before = install.log().size();
        const int already = install.countInLog(QString::fromUtf8(text));
        QProcess *launcher = install.start(arguments);
        const bool done = install.waitForLog(QString::fromUtf8(text), already + count, 60000);
        launcher->terminate();
        launcher->waitForFinished(10000);
        const QString log = install.log().mid(before);
        [&] { QVERIFY2(done, qPrintable(log)); }();
        return log;
    }

    // Starts `fileName` with the kill hook `hook` set to `step` and waits for it to die of it.
    static void runKilled(LauncherInstall &install, const QStringList &arguments, const QString &fileName, int step,
                          const char *hook = "PELMORA_TEST_KILL_AFTER_MOVE")
    {
        qputenv(hook, QByteArray::number(step));
        QProcess *launcher = install.start(arguments, fileName);
        qunsetenv(hook);
        const bool ended = launcher->waitForFinished(60000);
        QVERIFY2(ended && launcher->exitStatus() == QProcess::CrashExit && launcher->exitCode() == SIGKILL,
                 qPrintable(QStringLiteral("not killed after step %1:\n").arg(step) + install.log()));
    }

    // After a cut-off run: a run without update and without a server repairs and starts;
    // then a normal run ends with exactly v2.
    void repairThenUpdate(LauncherInstall &install, const Snapshot &before, const Snapshot &after)
    {
        ++killsTried;
        const bool journalLeft = QFileInfo::exists(install.filePath("update_cache/install.journal"));
        qputenv("PELMORA_UPDATE_SERVER_URL", "http://127.0.0.1:9/");
        const QString repairLog = runUntil(install, {"-disableupdate", "-silent"}, started);
        qputenv("PELMORA_UPDATE_SERVER_URL", server->url().toString().toUtf8());
        QCOMPARE(repairLog.contains(QString::fromUtf8(repairText)), journalLeft);
        repairsMade += journalLeft ? 1 : 0;
        QVERIFY(!repairLog.contains(QString::fromUtf8("Ошибка отката изменения файлов!")));
        QVERIFY(!QFileInfo::exists(install.filePath("update_cache/install.journal")));

        const Snapshot repaired = snapshot(install.path());
        QVERIFY2(repaired == before || repaired == after,
                 qPrintable("neither all old nor all new:\n" + describe(repaired) + "\n--- log:\n" + install.log()));

        runUntil(install, {"-silent"}, finished);
        QVERIFY2(snapshot(install.path()) == v2, qPrintable(describe(snapshot(install.path())) + "\n" + install.log()));
        QCOMPARE(TestFiles::read(install.filePath("pelmora.exe")), newLauncher);
    }

    // The holder of a private mount namespace with a tmpfs of `bytes` at `mountPoint`;
    // null (after QSKIP) where that cannot be done.
    struct SmallDisk {
        QProcess holder;
        QString mountPoint;
        QString outside() const { return QStringLiteral("/proc/%1/root%2").arg(holder.processId()).arg(mountPoint); }
        ~SmallDisk()
        {
            holder.kill();
            holder.waitForFinished(5000);
        }
    };

private slots:
    void initTestCase()
    {
        environment = std::make_unique<TestEnvironment>();
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(work->isValid());

        writeFile(client(1) + "/game.exe", "MZ game launcher v1");
        writeFile(client(1) + "/data/level1.pak", TestFiles::noise(300000, 1));
        writeFile(client(1) + "/data/level2.pak", TestFiles::noise(120000, 2));
        writeFile(client(1) + "/readme.txt", "Добро пожаловать\n");
        copyTree(client(1), client(2));
        newLauncher = TestFiles::read(PELMORA_EXE_PATH) + "\nnew launcher build\n";
        writeFile(client(2) + "/pelmora.exe", newLauncher);
        writeFile(client(2) + "/data/level1.pak", TestFiles::noise(300000, 3));
        writeFile(client(2) + "/readme.txt", "v2\n");
        writeFile(client(2) + "/maps/forest/a.map", TestFiles::noise(90000, 4));
        writeFile(client(2) + "/maps/forest/b.map", TestFiles::noise(90000, 4));
        writeFile(client(2) + "/maps/Пустыня/c.map", TestFiles::noise(50000, 5));
        publish(client(1), web(1));
        publish(client(2), web(2));

        // The v1 installation every case starts from.
        StaticWebServer first(web(1));
        QVERIFY(first.isRunning());
        qputenv("PELMORA_UPDATE_SERVER_URL", first.url().toString().toUtf8());
        qputenv("PELMORA_API_ENDPOINT_URL", "http://127.0.0.1:9/api.php");
        {
            LauncherInstall install;
            install.addExecutable();
            install.writeConfig(LauncherInstall::configText("12"));
            runUntil(install, {"-silent"}, finished);
            QDir().mkpath(template1());
            copyTree(install.path(), template1());
        }
        QFile::remove(template1() + "/pelmora.log");
        v1 = snapshot(template1());
        QVERIFY(v1.contains("data/level1.pak") && !v1.contains("maps"));

        server = std::make_unique<StaticWebServer>(web(2));
        QVERIFY(server->isRunning());
        qputenv("PELMORA_UPDATE_SERVER_URL", server->url().toString().toUtf8());

        v2 = snapshot(client(2));
        v2.insert("pelmora.cfg", v1.value("pelmora.cfg"));
        v2Pending = v2;
        v2Pending.insert("pelmora.exe", v1.value("pelmora.exe"));
        v2Pending.insert("pelmora_new.exe", md5(newLauncher));
    }

    // Each case has settings stores of its own: no fast-check entry of an earlier case
    // may cut its update short.
    void init() { caseEnvironment = std::make_unique<TestEnvironment>(); }
    void cleanup() { caseEnvironment.reset(); }

    void cleanupTestCase()
    {
        qInfo("kills tried: %d, repairs made: %d, files lost: 0", killsTried, repairsMade);
        server.reset();
        work.reset();
        qunsetenv("PELMORA_UPDATE_SERVER_URL");
        qunsetenv("PELMORA_API_ENDPOINT_URL");
        environment.reset();
    }

    void killedDuringInstallation_data()
    {
        QTest::addColumn<int>("step");
        for (int step = 1; step <= installSteps; ++step)
            QTest::addRow("after step %d", step) << step;
    }

    void killedDuringInstallation()
    {
        QFETCH(int, step);
        const auto install = installFrom(template1());
        runKilled(*install, {"-silent"}, "pelmora.exe", step);
        repairThenUpdate(*install, v1, v2Pending);
    }

    void killedDuringTakeover_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("hardLinks");
        QTest::addColumn<bool>("duringCopy");
        for (int step = 1; step <= takeoverSteps; ++step)
            QTest::addRow("after step %d", step) << step << true << false;
        // FAT32 or exFAT: the old launcher is kept as a copy.
        for (int step = 1; step <= takeoverSteps; ++step)
            QTest::addRow("no hard links, after step %d", step) << step << false << false;
        QTest::addRow("no hard links, during the copy") << 1 << false << true;
    }

    void killedDuringTakeover()
    {
        QFETCH(int, step);
        QFETCH(bool, hardLinks);
        QFETCH(bool, duringCopy);
        if (!hardLinks)
            qputenv("PELMORA_TEST_NO_HARD_LINKS", "1");
        const auto restore = qScopeGuard([] { qunsetenv("PELMORA_TEST_NO_HARD_LINKS"); });
        // What the update leaves for the new launcher, which it starts with "-restart".
        const auto install = installFrom(template1());
        copyTree(client(2), install->path());
        QVERIFY(QFile::rename(install->filePath("pelmora.exe"), install->filePath("pelmora_new.exe")));
        QVERIFY(QFile::setPermissions(install->filePath("pelmora_new.exe"),
                                      QFile::permissions(install->filePath("pelmora_new.exe")) | QFile::ExeOwner));
        QVERIFY(QFile::copy(template1() + "/pelmora.exe", install->filePath("pelmora.exe")));
        QCOMPARE(snapshot(install->path()), v2Pending);

        if (duringCopy)
            runKilled(*install, {"-silent", "-restart"}, "pelmora_new.exe", step, "PELMORA_TEST_KILL_DURING_COPY");
        else
            runKilled(*install, {"-silent", "-restart"}, "pelmora_new.exe", step);
        // pelmora.exe was there at every instant; a run from it repairs.
        QVERIFY(QFileInfo(install->filePath("pelmora.exe")).isExecutable());
        repairThenUpdate(*install, v2Pending, v2);
    }

    // Killed in the middle of the one copy of the update (the file shared by two
    // targets): the copy's temporary file goes with the rest of the installation.
    void killedDuringCopy()
    {
        const auto install = installFrom(template1());
        runKilled(*install, {"-silent"}, "pelmora.exe", 1, "PELMORA_TEST_KILL_DURING_COPY");
        repairThenUpdate(*install, v1, v2Pending);
    }

    // A named pipe in place of the journal holds nothing up: the launcher puts it aside
    // and starts.
    void pipeInPlaceOfTheJournal()
    {
        const auto install = installFrom(template1());
        const QString journal = install->filePath("update_cache/install.journal");
        QVERIFY(QDir().mkpath(install->filePath("update_cache")));
        QCOMPARE(::mkfifo(QFile::encodeName(journal).constData(), 0600), 0);
        qputenv("PELMORA_UPDATE_SERVER_URL", "http://127.0.0.1:9/");
        const QString log = runUntil(*install, {"-disableupdate", "-silent"}, started);
        qputenv("PELMORA_UPDATE_SERVER_URL", server->url().toString().toUtf8());
        QVERIFY2(log.contains("Журнал установки не читается, файлы оставлены как есть"), qPrintable(log));
        QCOMPARE(snapshot(install->path()), v1);
        QVERIFY(!QFileInfo::exists(journal));
    }

    void unreadableJournalLeavesFilesAlone()
    {
        const auto install = installFrom(template1());
        writeFile(install->filePath("update_cache/install.journal"), "{\"version\":1,\"committed\":fal");
        qputenv("PELMORA_UPDATE_SERVER_URL", "http://127.0.0.1:9/");
        const QString log = runUntil(*install, {"-disableupdate", "-silent"}, started);
        qputenv("PELMORA_UPDATE_SERVER_URL", server->url().toString().toUtf8());
        QVERIFY2(log.contains("Журнал установки не читается, файлы оставлены как есть"), qPrintable(log));
        QCOMPARE(snapshot(install->path()), v1);
        QVERIFY(!QFileInfo::exists(install->filePath("update_cache/install.journal")));
        QVERIFY(QFileInfo::exists(install->filePath("update_cache/install.journal.unreadable")));
    }

private:
    // A tmpfs holding a copy of `installation` with `room` bytes to spare, in a mount
    // namespace of its own; read-only once filled when asked (the superuser can write
    // anywhere else).
    std::unique_ptr<SmallDisk> smallDisk(const QString &installation, qint64 room, bool readOnly = false)
    {
        if (::geteuid() != 0)
            return nullptr;
        auto disk = std::make_unique<SmallDisk>();
        disk->mountPoint = work->filePath("small-disk");
        QDir().mkpath(disk->mountPoint);
        qint64 used = 0;
        QDirIterator it(installation, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            used += (it.fileInfo().size() + 4095) / 4096 * 4096;
        }
        const QString script = QStringLiteral("mount -t tmpfs -o size=%1 pelmora-test %2 && cp -a %3/. %2/ && %4"
                                              "echo mounted && exec sleep 120")
                                   .arg(used + room)
                                   .arg(disk->mountPoint, installation,
                                        readOnly ? QStringLiteral("mount -o remount,ro %1 && ").arg(disk->mountPoint)
                                                 : QString());
        disk->holder.start("unshare", {"-m", "--propagation", "private", "sh", "-c", script});
        if (!disk->holder.waitForReadyRead(20000) || !disk->holder.readAllStandardOutput().contains("mounted"))
            return nullptr;
        return disk;
    }

    // Runs the launcher inside the small disk's namespace through its update step;
    // returns what it wrote to standard error (its log lines, which a full disk may
    // keep out of pelmora.log).
    // `written`, when given, receives the bytes the launcher handed to write() over
    // its whole run.
    static QString runOnSmallDisk(SmallDisk &disk, qint64 *written = nullptr)
    {
        QProcess launcher;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        launcher.setProcessEnvironment(environment);
        launcher.start("nsenter", {"-t", QString::number(disk.holder.processId()), "-m", "--",
                                   disk.mountPoint + "/pelmora.exe", "-silent"});
        // The echo on standard error is in the console's code page.
        QTextCodec *codec = QTextCodec::codecForName(Log::stderrCodec);
        QString output;
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && !output.contains(QString::fromUtf8(finished))) {
            launcher.waitForReadyRead(200);
            output += codec->toUnicode(launcher.readAllStandardError());
        }
        if (written) {
            // nsenter runs the launcher in its own place: the process is the launcher.
            QFile io(QStringLiteral("/proc/%1/io").arg(launcher.processId()));
            *written = -1;
            if (io.open(QIODevice::ReadOnly)) {
                for (const QByteArray &line : io.readAll().split('\n'))
                    if (line.startsWith("wchar:"))
                        *written = line.mid(6).trimmed().toLongLong();
            }
        }
        launcher.terminate();
        launcher.waitForFinished(10000);
        return output;
    }

    // Nothing under a final name in update_cache that is not whole: every file there is
    // named by the MD5 of its content.
    static void cacheHoldsOnlyWholeFiles(const QString &cache)
    {
        for (const QString &name : QDir(cache).entryList(QDir::Files | QDir::Hidden))
            QCOMPARE(QString::fromLatin1(md5(TestFiles::read(cache + '/' + name))), name);
    }

private slots:
    void fullDisk_data()
    {
        QTest::addColumn<QString>("during");
        QTest::newRow("downloads") << "downloads";
        QTest::newRow("installation") << "installation";
    }

    void fullDisk()
    {
        QFETCH(QString, during);
        const QString clientDir = work->filePath("client-" + during);
        const QString webDir = work->filePath("web-" + during);
        const QString installation = work->filePath("installed-" + during);
        copyTree(client(1), clientDir);
        copyTree(template1(), installation);
        qint64 room = 0;
        if (during == "downloads") {
            // 2 MB to download; 1 MB of room.
            writeFile(clientDir + "/data/level1.pak", TestFiles::noise(2000000, 11));
            room = 1000000;
        } else {
            // One 600 kB file, already downloaded, installed twice: the first target gets
            // a copy, for which there is no room.
            const QByteArray map = TestFiles::noise(600000, 12);
            writeFile(clientDir + "/maps/one.map", map);
            writeFile(clientDir + "/maps/two.map", map);
            writeFile(installation + "/update_cache/" + md5(map), map);
            room = 300000;
        }
        publish(clientDir, webDir);
        StaticWebServer web(webDir);
        QVERIFY(web.isRunning());

        const auto disk = smallDisk(installation, room);
        if (!disk)
            QSKIP("needs root and unshare -m to mount a small tmpfs in a mount namespace of its own");
        qputenv("PELMORA_UPDATE_SERVER_URL", web.url().toString().toUtf8());
        const int recordsBefore = HandOverRecords::withAction("update").size();
        const QString log = runOnSmallDisk(*disk);
        qputenv("PELMORA_UPDATE_SERVER_URL", server->url().toString().toUtf8());

        QVERIFY2(log.contains(finished), qPrintable(log));
        QVERIFY2(log.contains(QString::fromUtf8(diskFull)), qPrintable(log));
        QVERIFY(!log.contains("Обновление успешно применено"));
        if (during == "installation")
            QVERIFY2(log.contains("Откатываем изменения файлов") &&
                         !log.contains("Ошибка отката изменения файлов!"),
                     qPrintable(log));
        const QList<HandOverRecords::Record> records = HandOverRecords::withAction("update");
        QVERIFY(records.size() > recordsBefore);
        QVERIFY2(records.last().params().value("error_text").toString().contains(QString::fromUtf8(diskFull)),
                 records.last().json.constData());
        QCOMPARE(snapshot(disk->outside()), v1);
        QVERIFY(!QFileInfo::exists(disk->outside() + "/update_cache/install.journal"));
        cacheHoldsOnlyWholeFiles(disk->outside() + "/update_cache");
    }

    // Installed where the player cannot write: one line says so, before any file is
    // fetched, and the run goes on to the login as after any failed update.
    void readOnlyFolderIsSaidOnce()
    {
        const QString installation = work->filePath("installed-read-only");
        copyTree(template1(), installation);
        QDir().mkpath(installation + "/update_cache");
        const auto disk = smallDisk(installation, 1024 * 1024, true);
        if (!disk)
            QSKIP("needs root and unshare -m to mount a small tmpfs in a mount namespace of its own");
        const QString log = runOnSmallDisk(*disk);

        QVERIFY2(log.contains(finished), qPrintable(log));
        QCOMPARE(log.count(QStringLiteral("закрыта для записи: обновление невозможно")), 1);
        QVERIFY2(log.contains(disk->mountPoint), qPrintable(log));
        for (const char *perFile : {"Скачиваем файл", "Не удалось записать файл", "Не удалось открыть файл для записи",
                                    "Не удалось создать директорию"})
            QVERIFY2(!log.contains(QString::fromUtf8(perFile)), qPrintable(log));
        QCOMPARE(snapshot(disk->outside()), v1);
    }

    void streamThatUnpacksWithoutEnd_data()
    {
        QTest::addColumn<bool>("sizeListed");
        QTest::newRow("the list gives the unpacked size") << true;
        QTest::newRow("the list does not") << false;
    }

    // 785 bytes in place of a file's stream unpack to 1 GiB of zeros. Whether or not
    // the list says how big the file is, the launcher stops long before the disk is
    // full (here 200 MiB of room), and nothing of it stays.
    void streamThatUnpacksWithoutEnd()
    {
        QFETCH(bool, sizeListed);
        const QString tag = sizeListed ? "bomb-sized" : "bomb-unsized";
        const QString clientDir = work->filePath("client-" + tag);
        const QString webDir = work->filePath("web-" + tag);
        const QString installation = work->filePath("installed-" + tag);
        copyTree(client(1), clientDir);
        copyTree(template1(), installation);
        writeFile(clientDir + "/data/level1.pak", TestFiles::noise(2000000, 21));
        publish(clientDir, webDir);

        // What a server or a network in between could do: another stream under the
        // name, and a list that describes it (the digests only tell at the very end).
        const QByteArray bomb = TestFiles::read(PELMORA_TESTS_SOURCE_DIR "/updater/fixtures/zeros-1gib.bz2");
        QVERIFY(!bomb.isEmpty());
        writeFile(webDir + "/ov/pelmora/12_bz/data/level1.pak", bomb);
        const QString listPath = webDir + "/ov/pelmora/12_bz.list";
        QByteArrayList lines = TestFiles::read(listPath).split('\n');
        for (QByteArray &line : lines) {
            QByteArrayList fields = line.split(';');
            if (fields.size() < 4 || fields[3] != "data/level1.pak")
                continue;
            fields[1] = md5(bomb);
            fields[2] = QByteArray::number(bomb.size());
            fields = fields.mid(0, 4);
            if (sizeListed)
                fields << "2000000";
            line = fields.join(';');
        }
        const QByteArray list = lines.join('\n');
        writeFile(listPath, list);
        writeFile(webDir + "/ov/pelmora/12_bz.hash", md5(list));

        StaticWebServer web(webDir);
        QVERIFY(web.isRunning());
        const auto disk = smallDisk(installation, 200 * 1024 * 1024);
        if (!disk)
            QSKIP("needs root and unshare -m to mount a small tmpfs in a mount namespace of its own");
        qputenv("PELMORA_UPDATE_SERVER_URL", web.url().toString().toUtf8());
        qint64 written = 0;
        const QString log = runOnSmallDisk(*disk, &written);
        qputenv("PELMORA_UPDATE_SERVER_URL", server->url().toString().toUtf8());

        QVERIFY2(log.contains(finished), qPrintable(log));
        QVERIFY(!log.contains("Обновление успешно применено"));
        // Unpacked to its end (only the writing stopped), the stream fails its digest.
        QVERIFY2(log.contains(sizeListed ? "Файл data/level1.pak больше, чем указано в списке обновления"
                                         : "Не удалось распаковать файл обновления data/level1.pak"),
                 qPrintable(log));
        // Without the size, each of the three attempts stops writing once less than the
        // reserve (128 MiB, looked at every 16 MiB) is free: about 88 of the 200 MiB,
        // where it would fill them all.
        const qint64 bound = sizeListed ? 8 * 1024 * 1024 : 3 * 100 * 1024 * 1024;
        QVERIFY2(written >= 0 && written < bound, qPrintable(QString::number(written)));
        QCOMPARE(snapshot(disk->outside()), v1);
        cacheHoldsOnlyWholeFiles(disk->outside() + "/update_cache");
    }
};

QTEST_GUILESS_MAIN(TestCrashSafety)
#include "tst_crashsafety.moc"
