/*
 * Publishes a small client, serves it from a scratch folder, runs the launcher against it and
 * judges the outcome by the log, the installed files, the server's requests, the stored
 * publication time and the error reports. init() makes a fresh signed publication and an
 * installation without client files for each case, so a test may damage what is served. Tests
 * change the served files first and then call runUpdate(), which returns the log text of that run
 * alone. Those with several runs rely on the log, the settings and the installed files lasting
 * from one run to the next.
 */
#include "support/HandOverRecords.h"
#include "support/LauncherInstall.h"
#include "support/StaticWebServer.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <QSettings>
#include <QtTest>

#include <memory>

// Signed update profiles, through a launcher built with the test key
// (fixtures/update-test.pub, PELMORA_SIGNED_PATH) against a static web server on
// 127.0.0.1 serving what pelmora-publish --sign-key wrote with the matching secret key.
class TestSignedUpdate : public QObject {
    Q_OBJECT

    static constexpr char finished[] = "Проверка обновлений завершена. Запуск ПМ";
    static constexpr char applied[] = "Обновление успешно применено";
    // Logged when the launcher has accepted a profile's signature. A launcher built without a key
    // must not write it.
    static constexpr char accepted[] = "Подпись профиля проверена";

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<StaticWebServer> server;
    std::unique_ptr<LauncherInstall> install;

    QString path(const QString &name) const { return work->filePath(name); }
    // Where a published file lies on disk below a web root. The server hands out the same files
    // under /ov/pelmora/, so writing here changes what the next request gets.
    QString served(const QString &root, const QString &name) const { return path(root) + "/ov/pelmora/" + name; }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }

    // Runs pelmora-publish to its end and fails the test with the tool's own error output. As in
    // writeFile(), a failure returns from this helper alone and the calling test goes on.
    static void runTool(const QStringList &arguments)
    {
        QProcess tool;
        tool.start(PELMORA_TOOLS_DIR "/pelmora-publish", arguments);
        QVERIFY(tool.waitForFinished(60000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
    }

    // The test key's secret half, as an operator keeps it (the owner's alone).
    QString testKey() const
    {
        const QString key = path("update-test.key");
        // The work folder is new for each case, so the key is copied on first use and shared by
        // later publications in that case. The copy would keep the fixture's permissions, hence
        // the explicit ones.
        if (!QFile::exists(key)) {
            QFile::copy(PELMORA_TESTS_SOURCE_DIR "/updater/fixtures/update-test.key", key);
            QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner);
        }
        return key;
    }

    // Publishes the client folder as it stands now, so a test can edit a file and publish again
    // into the same root as a newer release. Without a key argument the test key signs.
    void publish(const QString &root, const QString &projectId = "12", const QString &key = QString())
    {
        runTool({"--jobs", "2", "--sign-key", key.isEmpty() ? testKey() : key, path("client"), path(root), projectId});
    }

    // Starts the launcher once, waits for the end of its update and stops it. A timeout marks the
    // test as failed, but the log text is still returned.
    QString runUpdate(const QStringList &arguments = {"-silent"})
    {
        // The log keeps growing over the runs of one case. Its old length cuts off earlier text,
        // and the old count of finished lines makes the wait below look for one more than before,
        // not for a line already there.
        const int before = install->log().size();
        const int already = install->countInLog(finished);
        QProcess *launcher = install->start(arguments);
        const bool done = install->waitForLog(finished, already + 1, 60000);
        launcher->terminate();
        launcher->waitForFinished(10000);
        // QVERIFY2 contains a plain return, which a function returning QString cannot hold; the
        // lambda gives it a void function to leave.
        [&] { QVERIFY2(done, qPrintable(install->log().mid(before))); }();
        return install->log().mid(before);
    }

    // What the installation holds besides the launcher's own files.
    QStringList clientFiles() const
    {
        QStringList files;
        QDirIterator it(install->path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString relative = QDir(install->path()).relativeFilePath(it.next());
            // Leaves out the launcher, its configuration, its log and its cache, so an
            // installation that received nothing gives an empty list.
            if (relative != "pelmora.exe" && relative != "pelmora.cfg" && relative != "pelmora.log" &&
                !relative.startsWith("update_cache/"))
                files << relative;
        }
        return files;
    }

    // Reads the publication time that the launcher stored for project 12. A missing entry converts
    // to 0, so 0 means that no signed profile has been accepted yet.
    static qint64 acceptedTime()
    {
        return QSettings("Vorlix", "Pelmora").value("update signature/12").toLongLong();
    }

    // Counts the "update" reports whose error text equals the given text exactly; each comparison
    // adds 0 or 1.
    static int reported(const QString &text)
    {
        int count = 0;
        for (const auto &record : HandOverRecords::withAction("update"))
            count += record.params().value("error_text").toString() == text;
        return count;
    }

private slots:
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        work = std::make_unique<QTemporaryDir>();
        writeFile(path("client/game.exe"), "MZ game launcher v1");
        writeFile(path("client/data/level1.pak"), TestFiles::noise(100000, 1));
        writeFile(path("client/readme.txt"), "Добро пожаловать\n");
        // Published before the server starts, so the first request already finds a complete signed
        // profile.
        publish("web");
        server = std::make_unique<StaticWebServer>(path("web"));
        QVERIFY(server->isRunning());
        environment->useUpdateServer(server->url());
        install = std::make_unique<LauncherInstall>();
        // The signed-profile build is installed under the usual name, which lets
        // launcherWithoutKeyIgnoresSignatures() replace it later.
        install->addExecutable("pelmora.exe", PELMORA_SIGNED_PATH);
        install->writeConfig(LauncherInstall::configText("12"));
    }

    void cleanup()
    {
        // The launcher's installation and the server go before the work folder that holds the
        // served files.
        install.reset();
        server.reset();
        work.reset();
        environment.reset(); // puts the service addresses back
    }

    void correctlySignedProfileInstalls()
    {
        const QString log = runUpdate();
        QVERIFY2(log.contains(accepted) && log.contains(applied), qPrintable(log));
        // The signature is asked for like the .hash, right after it and before the list.
        const QStringList requests = server->requests();
        // Must come before the indexing below: with fewer than three requests the test ends here
        // instead of reading past the list.
        QCOMPARE(requests.size() >= 3, true);
        QVERIFY2(requests[0].startsWith("/ov/pelmora/12_bz.hash?rnd=") &&
                     requests[1].startsWith("/ov/pelmora/12_bz.sig?rnd=") &&
                     requests[2].startsWith("/ov/pelmora/12_bz.list?rnd="),
                 qPrintable(requests.join('\n')));
        for (const char *file : {"game.exe", "data/level1.pak", "readme.txt"})
            QCOMPARE(TestFiles::read(install->filePath(file)), TestFiles::read(path("client/") + file));
        // The time is on the third line of the .sig, after five characters that mid(5) drops. A
        // missing line would give 0, which the check for a positive time then catches.
        const QList<QByteArray> lines = TestFiles::read(served("web", "12_bz.sig")).split('\n');
        QCOMPARE(acceptedTime(), lines.value(2).mid(5).toLongLong());
        QVERIFY(acceptedTime() > 0);
        QVERIFY(HandOverRecords::withAction("update").isEmpty());
    }

    // Each case changes what the server hands over after a correct publication; the
    // launcher must refuse it, report why, and install nothing.
    void changedProfileIsRefused_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("attempts");
        // A missing signature ends the run after one attempt, while the refusals below are tried
        // three times; attempts is the number of log entries and reports expected.
        QTest::newRow("signature missing") << "remove" << "Не удалось скачать файл .sig. Ошибка 404" << 1;
        QTest::newRow("signature cut short") << "truncate" << "Файл .sig повреждён: обрезан" << 3;
        QTest::newRow("signature over-long") << "pad" << "Файл .sig повреждён: слишком длинный" << 3;
        QTest::newRow("field out of order")
            << "swap" << "Файл .sig повреждён: строки идут не в том порядке" << 3;
        QTest::newRow("signature bit flipped") << "flip" << "Подпись файла .sig не сходится с ключом обновлений" << 3;
        QTest::newRow("signed with another key")
            << "other key" << "Подпись файла .sig не сходится с ключом обновлений" << 3;
        QTest::newRow("signed for another profile")
            << "other profile" << "Файл .sig подписан для профиля 13_bz, а не 12_bz" << 3;
        QTest::newRow("list and hash changed in transit")
            << "list" << "Файл .sig подписывает другой файл .hash" << 3;
        // The one case where the signature itself holds: the list is accepted, and the damage is
        // found in the downloaded file.
        QTest::newRow("file changed in transit") << "stream" << "Контрольная сумма не совпадает! data/level1.pak" << 3;
    }

    void changedProfileIsRefused()
    {
        QFETCH(QString, change);
        QFETCH(QString, message);
        QFETCH(int, attempts);
        const QString signature = served("web", "12_bz.sig");
        QByteArray bytes = TestFiles::read(signature);
        if (change == "remove") {
            QVERIFY(QFile::remove(signature));
        } else if (change == "truncate") {
            writeFile(signature, bytes.left(bytes.size() / 2));
        } else if (change == "pad") {
            writeFile(signature, bytes + QByteArray(2000, '\n'));
        } else if (change == "swap") {
            QList<QByteArray> lines = bytes.split('\n');
            // Exchanges the second and third lines, leaving every line whole so that their order
            // is the only thing wrong.
            lines.swapItemsAt(1, 2);
            writeFile(signature, lines.join('\n'));
        } else if (change == "flip") {
            // The marker is 8 characters long, so this lands on the 13th character of the
            // signature text. A '0' becomes '1' and anything else becomes '0', so the character is
            // sure to change while the length stays the same.
            const int at = bytes.indexOf("ed25519 ") + 20;
            bytes[at] = bytes[at] == '0' ? '1' : '0';
            writeFile(signature, bytes);
        } else if (change == "other key") {
            runTool({"keygen", path("other.key")});
            // Publishes the same client again over the same root, so the profile is complete and
            // consistent and only its key is not the launcher's.
            publish("web", "12", path("other.key"));
        } else if (change == "other profile") {
            // Project 13 gets its own root, and its .sig, signed with the right key, takes the
            // place of project 12's. The signature is good, so the refusal has to come from the
            // profile name.
            publish("web13", "13");
            writeFile(signature, TestFiles::read(served("web13", "13_bz.sig")));
        } else if (change == "list") {
            // A consistent but unsigned pair: the list drops a file, the hash follows.
            const QByteArray list = TestFiles::read(served("web", "12_bz.list")).split('\n').mid(1).join('\n');
            writeFile(served("web", "12_bz.list"), list);
            writeFile(served("web", "12_bz.hash"), QCryptographicHash::hash(list, QCryptographicHash::Md5).toHex());
        } else if (change == "stream") {
            QByteArray stream = TestFiles::read(served("web", "12_bz/data/level1.pak"));
            // Flips one bit in the middle of the stored file, so its size does not change and a
            // size check could not find it.
            stream[stream.size() / 2] = char(stream[stream.size() / 2] ^ 0x20);
            writeFile(served("web", "12_bz/data/level1.pak"), stream);
        }

        const QString log = runUpdate();
        // Each attempt must be logged once and reported once, with the same wording.
        QCOMPARE(log.count("Exception " + message), attempts);
        QCOMPARE(reported(message), attempts);
        QVERIFY(!log.contains(applied));
        QCOMPARE(clientFiles(), QStringList());
        if (change != "stream") {
            // Refused before the list: nothing that depends on the .hash was fetched.
            QCOMPARE(server->requestCount(".list"), 0);
            // Every attempt asks for the .hash again, so a retry starts from fresh files.
            QCOMPARE(server->requestCount("12_bz.hash"), attempts);
            QCOMPARE(acceptedTime(), 0);
        }
    }

    void replayedOlderProfileIsRefused()
    {
        // The release a network attacker kept, published a second before the current one.
        publish("old");
        // Waits over a second so that the two releases carry different publication times even when
        // these are counted in whole seconds.
        QTest::qWait(1100);
        writeFile(path("client/readme.txt"), "v2\n");
        publish("web");
        QVERIFY(runUpdate().contains(applied));
        const qint64 newest = acceptedTime();
        // Puts back all three files of the old release. They match one another and carry a good
        // signature, so the publication time is the only thing left to refuse them by.
        for (const char *name : {"12_bz.hash", "12_bz.list", "12_bz.sig"})
            writeFile(served("web", name), TestFiles::read(served("old", name)));
        const QList<QByteArray> oldLines = TestFiles::read(served("old", "12_bz.sig")).split('\n');
        const QString message = QStringLiteral("Файл .sig опубликован раньше уже принятого обновления (%1 < %2): "
                                               "старый выпуск не устанавливается")
                                    .arg(QString::fromLatin1(oldLines.value(2).mid(5)))
                                    .arg(newest);

        const QString log = runUpdate({"-silent", "-nofastcheck"});
        QCOMPARE(log.count("Exception " + message), 3);
        // The newer file is still installed, the stored time has not moved back, and readme.txt
        // was downloaded once in all, by the first run.
        QCOMPARE(TestFiles::read(install->filePath("readme.txt")), QByteArray("v2\n"));
        QCOMPARE(acceptedTime(), newest);
        QCOMPARE(server->requestCount("12_bz/readme.txt"), 1);
    }

    void fastCheckDoesNotSkipTheSignature()
    {
        // The first run installs the client, the second finds nothing to do, and the third may
        // then end by the fast check.
        runUpdate();
        QVERIFY(runUpdate().contains("Обновление не требуется")); // writes today's fast-check entry
        const int signatures = server->requestCount(".sig");
        QVERIFY(runUpdate().contains("Быстрая проверка. Обновление не требуется"));
        // Exactly one more request shows that the run ended by the fast check had still fetched
        // the signature.
        QCOMPARE(server->requestCount(".sig"), signatures + 1);
        // The same .hash without its signature ends no run as "nothing to do".
        QVERIFY(QFile::remove(served("web", "12_bz.sig")));
        const QString log = runUpdate();
        QVERIFY2(!log.contains("Быстрая проверка"), qPrintable(log));
        QVERIFY(log.contains("Exception Не удалось скачать файл .sig. Ошибка 404"));
    }

    void launcherWithoutKeyIgnoresSignatures()
    {
        // The shipped build (no key) against a server whose profile is unsigned.
        runTool({"--jobs", "2", path("client"), path("web"), "12"});
        // init() left a signed profile in this root, so this confirms that publishing without a
        // key removed the old .sig.
        QVERIFY(!QFile::exists(served("web", "12_bz.sig")));
        // Puts the default build over the one that init() installed under the same name.
        install->addExecutable("pelmora.exe");
        const QString log = runUpdate();
        QVERIFY2(log.contains(applied) && !log.contains(accepted), qPrintable(log));
        // Without a key the launcher must not even ask for a signature, besides installing the
        // update as usual.
        QCOMPARE(server->requestCount(".sig"), 0);
    }
};

QTEST_GUILESS_MAIN(TestSignedUpdate)
#include "tst_signedupdate.moc"
