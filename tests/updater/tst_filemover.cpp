#include "core/Log.h"
#include "handover/Error.h"
#include "support/HandOverRecords.h"
#include "support/HeldFile.h"
#include "support/LogFile.h"
#include "support/TestEnvironment.h"
#include "updater/FileMover.h"
#include "updater/InstallRepair.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QtTest>

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <thread>

// Installations into a scratch program folder with real files: its update_cache holds
// the downloaded files under their hashes, as the update driver leaves them.
class TestFileMover : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<QTemporaryDir> scratch;
    QString programDir;
    QString cacheDir;
    qint64 logOffset = 0;

    using Snapshot = QMap<QString, QByteArray>;

    static QString hex(const QByteArray &content)
    {
        return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
    }

    QString programFile(const QString &name) const { return programDir + '/' + name; }
    QString cacheFile(const QByteArray &content) const { return cacheDir + '/' + hex(content); }

    static void writeFile(const QString &path, const QByteArray &content)
    {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    // What the update driver makes of a downloaded entry: the new content waits in the
    // cache; the installed file, if readable, is parked under the hash of its content,
    // otherwise the parking place is update_cache itself.
    FileMover::Item item(const QString &name, const QByteArray &content) const
    {
        FileMover::Item item;
        item.fileName = name;
        item.cachePath = cacheFile(content);
        item.targetPath = programFile(name);
        const QFileInfo installed(item.targetPath);
        item.backupPath = installed.isFile() ? cacheFile(readFile(item.targetPath)) : cacheDir + '/';
        return item;
    }

    FileMover::Item downloaded(const QString &name, const QByteArray &content) const
    {
        writeFile(cacheFile(content), content);
        return item(name, content);
    }

    static QHash<QString, int> countUses(const QList<FileMover::Item> &items)
    {
        QHash<QString, int> count;
        for (const FileMover::Item &item : items)
            ++count[item.cachePath];
        return count;
    }

    // Every file below the program folder with its content.
    Snapshot snapshot() const
    {
        Snapshot files;
        QDirIterator it(programDir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            files.insert(QDir(programDir).relativeFilePath(path), readFile(path));
        }
        return files;
    }

    // The log lines written since the case began, without their time stamps.
    QStringList newLogLines() const
    {
        QStringList lines = LogFile::text(logOffset).split("\r\n", Qt::SkipEmptyParts);
        const int stampLength = QString::fromLatin1(Log::timeStampFormat).size();
        for (QString &line : lines)
            line.remove(0, stampLength);
        return lines;
    }

    static QString u(const char *utf8) { return QString::fromUtf8(utf8); }

private slots:
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        scratch = std::make_unique<QTemporaryDir>();
        QVERIFY(scratch->isValid());
        programDir = scratch->filePath("game");
        cacheDir = programDir + "/update_cache";
        QVERIFY(QDir().mkpath(cacheDir));
        logOffset = LogFile::size();
    }

    void cleanup()
    {
        scratch.reset();
        environment.reset();
    }

    void installsIntoMissingFolders()
    {
        const QList<FileMover::Item> items{downloaded("data/sub/new.pak", "new content")};
        FileMover mover(items, countUses(items), programDir);
        QVERIFY(mover.install());

        QCOMPARE(mover.journal().size(), 1);
        QCOMPARE(mover.journal().at(0).from, cacheFile("new content"));
        QCOMPARE(mover.journal().at(0).to, programFile("data/sub/new.pak"));
        QVERIFY(!mover.journal().at(0).deleteOnSuccess);
        QCOMPARE(snapshot(), (Snapshot{{"data/sub/new.pak", "new content"}}));
        QCOMPARE(newLogLines(),
                 (QStringList{
                     u("Перемещаем файл update_cache/%1 в data/sub/new.pak").arg(hex("new content")),
                     u("Обновление успешно применено"),
                 }));
    }

    void programsAreInstalledRunnable()
    {
        const QList<FileMover::Item> items{downloaded("bin/game.exe", "program"), downloaded("data/a.pak", "data")};
        FileMover mover(items, countUses(items), programDir);
        QVERIFY(mover.install());
        QVERIFY(QFileInfo(programFile("bin/game.exe")).isExecutable());
        QVERIFY(!QFileInfo(programFile("data/a.pak")).isExecutable());
    }

    void replacesAnExistingFile()
    {
        writeFile(programFile("bin/a.dat"), "old");
        const QList<FileMover::Item> items{downloaded("bin/a.dat", "new")};
        FileMover mover(items, countUses(items), programDir);
        QVERIFY(mover.install());

        QCOMPARE(mover.journal().size(), 2);
        QCOMPARE(mover.journal().at(0).from, programFile("bin/a.dat"));
        QCOMPARE(mover.journal().at(0).to, cacheFile("old"));
        QVERIFY(mover.journal().at(0).deleteOnSuccess);
        QCOMPARE(mover.journal().at(1).from, cacheFile("new"));
        QCOMPARE(mover.journal().at(1).to, programFile("bin/a.dat"));
        QVERIFY(!mover.journal().at(1).deleteOnSuccess);
        QCOMPARE(snapshot(), (Snapshot{{"bin/a.dat", "new"}}));
        QCOMPARE(newLogLines(), (QStringList{
                                    u("Перемещаем файл bin/a.dat в update_cache/%1").arg(hex("old")),
                                    u("Перемещаем файл update_cache/%1 в bin/a.dat").arg(hex("new")),
                                    u("Удаляем временный файл update_cache/%1").arg(hex("old")),
                                    u("Обновление успешно применено"),
                                }));
    }

    void sharedCacheFileIsCopiedThenMoved()
    {
        writeFile(programFile("b/c.dat"), "old");
        const QList<FileMover::Item> items{downloaded("a.dat", "same"), item("b/c.dat", "same"),
                                           item("d.dat", "same")};
        QCOMPARE(countUses(items).value(cacheFile("same")), 3);
        FileMover mover(items, countUses(items), programDir);
        QVERIFY(mover.install());

        QCOMPARE(snapshot(), (Snapshot{{"a.dat", "same"}, {"b/c.dat", "same"}, {"d.dat", "same"}}));
        const QString cached = "update_cache/" + hex("same");
        QCOMPARE(newLogLines(), (QStringList{
                                    u("Копируем файл   %1 в a.dat").arg(cached),
                                    u("Перемещаем файл b/c.dat в update_cache/%1").arg(hex("old")),
                                    u("Копируем файл   %1 в b/c.dat").arg(cached),
                                    u("Перемещаем файл %1 в d.dat").arg(cached),
                                    u("Удаляем временный файл update_cache/%1").arg(hex("old")),
                                    u("Обновление успешно применено"),
                                }));
    }

    void failureRollsBack_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("cache file missing") << "missing";
        QTest::newRow("folder cannot be made") << "folder";
        QTest::newRow("copy fails") << "copy";
    }

    // Five files, the third of which cannot be installed. The first replaces a file
    // and shares its cache file with the fifth (so it gets a copy); the second lands in
    // a new folder.
    void failureRollsBack()
    {
        QFETCH(QString, failure);
        writeFile(programFile("a.dat"), "old a");
        writeFile(programFile("d.dat"), "old d");
        QList<FileMover::Item> items{downloaded("a.dat", "new a"), downloaded("new/b.dat", "new b")};
        QString message;
        if (failure == "missing") {
            items << item("c.dat", "new c");
            message = u("Необходимый файл %1 не существует").arg(cacheFile("new c"));
        } else if (failure == "folder") {
            writeFile(programFile("blocker"), "a file where a folder should be");
            items << downloaded("blocker/c.dat", "new c");
            message = u("Не удалось создать директорию blocker");
        } else {
            // A folder opens but cannot be read as a file, even by root.
            QVERIFY(QDir().mkpath(cacheFile("new c")));
            writeFile(cacheFile("new c") + "/inside", "x");
            items << item("c.dat", "new c");
            message = u("Не удалось скопировать файл update_cache/%1 в c.dat. Ошибка %2")
                          .arg(hex("new c"))
                          .arg(EISDIR);
        }
        items << downloaded("d.dat", "new d") << item("e.dat", "new a");
        QHash<QString, int> useCount = countUses(items);
        if (failure == "copy")
            useCount[cacheFile("new c")] = 2;

        const Snapshot before = snapshot();
        const int reportsBefore = HandOverRecords::read().size();
        FileMover mover(items, useCount, programDir);
        QVERIFY(!mover.install());

        QCOMPARE(snapshot(), before);
        QCOMPARE(HandOverRecords::read().size(), reportsBefore + 1);
        QCOMPARE(newLogLines(),
                 (QStringList{
                     u("Перемещаем файл a.dat в update_cache/%1").arg(hex("old a")),
                     u("Копируем файл   update_cache/%1 в a.dat").arg(hex("new a")),
                     u("Перемещаем файл update_cache/%1 в new/b.dat").arg(hex("new b")),
                     "Exception " + message,
                     u("Откатываем изменения файлов"),
                     u("Откат изменений. Перемещаем файл new/b.dat в update_cache/%1").arg(hex("new b")),
                     u("Откат изменений. Перемещаем файл a.dat в update_cache/%1").arg(hex("new a")),
                     u("Откат изменений. Перемещаем файл update_cache/%1 в a.dat").arg(hex("old a")),
                     u("Откат изменений. Удаляем папку new"),
                 }));
        QVERIFY(!QFileInfo::exists(programFile("new")));
        QVERIFY(!QFileInfo::exists(cacheDir + "/install.journal"));
    }

    // Two items that Windows would install into one file: each start would install
    // the other again, and both would park the old file under one name. Refused before
    // anything moves.
    void oneTargetTwiceIsRefused_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("shown"); // the second target as the message names it
        // The driver's targets: list paths with "\" made "/".
        QTest::newRow("one path twice") << "data/x.txt" << "data/x.txt" << "data/x.txt";
        QTest::newRow("letter case") << "data/x.txt" << "Data/X.txt" << "Data/X.txt";
        QTest::newRow("Cyrillic letter case") << u("карта.pak") << u("КАРТА.pak") << u("КАРТА.pak");
        QTest::newRow("the launcher's entry and its successor's name")
            << "pelmora.exe" << "PELMORA_NEW.exe" << "PELMORA_NEW.exe";
    }

    void oneTargetTwiceIsRefused()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, shown);
        writeFile(programFile("data/x.txt"), "original-1");
        const QList<FileMover::Item> items{downloaded(first, "new-A"), downloaded(second, "new-B")};
        const Snapshot before = snapshot();
        const int reportsBefore = HandOverRecords::read().size();
        FileMover mover(items, countUses(items), programDir);
        QVERIFY(!mover.install());

        QCOMPARE(snapshot(), before);
        QCOMPARE(HandOverRecords::read().size(), reportsBefore + 1);
        const QString firstShown = first == "pelmora.exe" ? "pelmora_new.exe" : first;
        QCOMPARE(newLogLines(),
                 QStringList{"Exception " + u("Файлы %1 и %2 устанавливаются в одно место").arg(firstShown, shown)});
    }

    // Every displaced file is parked under a name of its own, whatever name its item
    // gives: a rollback after the last item failed puts every old file back and leaves
    // update_cache as it was.
    void parkingPlacesNeverCollide_data()
    {
        QTest::addColumn<QString>("given");
        QTest::newRow("two targets given one parking name") << "shared";
        QTest::newRow("parking name of a cache file in use") << "cache";
        QTest::newRow("parking name taken by a file already there") << "taken";
        QTest::newRow("two files unread during the check") << "unread";
    }

    void parkingPlacesNeverCollide()
    {
        QFETCH(QString, given);
        writeFile(programFile("a.dat"), "old a");
        writeFile(programFile("b.dat"), "old b");
        QList<FileMover::Item> items{downloaded("a.dat", "new a"), downloaded("b.dat", "new b"),
                                     downloaded("c.dat", "new c")};
        if (given == "shared") {
            items[1].backupPath = items[0].backupPath;
        } else if (given == "cache") {
            items[0].backupPath = items[2].cachePath;
        } else if (given == "taken") {
            writeFile(cacheFile("old a"), "left by an earlier run");
        } else {
            items[0].backupPath = cacheDir + '/';
            items[1].backupPath = cacheDir + '/';
        }
        items << item("d.dat", "missing");
        const Snapshot before = snapshot();
        FileMover mover(items, countUses(items), programDir);
        QVERIFY(!mover.install());
        QCOMPARE(snapshot(), before);

        // Installed for real once the missing file is left out.
        items.removeLast();
        FileMover again(items, countUses(items), programDir);
        QVERIFY(again.install());
        Snapshot after = snapshot();
        QCOMPARE(after.take("a.dat"), QByteArray("new a"));
        QCOMPARE(after.take("b.dat"), QByteArray("new b"));
        QCOMPARE(after.take("c.dat"), QByteArray("new c"));
        if (given == "taken")
            QCOMPARE(after.take("update_cache/" + hex("old a")), QByteArray("left by an earlier run"));
        QCOMPARE(after, Snapshot());
    }

    // A file whose content could not be read during the check (held, or not a regular
    // file: a named pipe) is still parked, under a name of its own, and replaced; a
    // rollback puts it back as it was.
    void unreadTargetIsParked_data()
    {
        QTest::addColumn<bool>("pipe");
        QTest::addColumn<bool>("fails");
        QTest::newRow("regular file") << false << false;
        QTest::newRow("named pipe") << true << false;
        QTest::newRow("named pipe, rolled back") << true << true;
    }

    void unreadTargetIsParked()
    {
        QFETCH(bool, pipe);
        QFETCH(bool, fails);
        const QString target = programFile("data/odd.dat");
        if (pipe) {
            QVERIFY(QDir().mkpath(programFile("data")));
            QCOMPARE(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
        } else {
            writeFile(target, "was held during the check");
        }
        QList<FileMover::Item> items{downloaded("data/odd.dat", "new odd")};
        items.last().backupPath = cacheDir + '/';
        if (fails)
            items << item("missing.dat", "missing");
        FileMover mover(items, countUses(items), programDir);
        QCOMPARE(mover.install(), !fails);

        const QFileInfo installed(target);
        if (fails) {
            QVERIFY(installed.exists() && !installed.isFile());
            QCOMPARE(QDir(cacheDir).entryList(QDir::Files | QDir::System), QStringList{hex("new odd")});
        } else {
            QVERIFY(installed.isFile());
            QCOMPARE(readFile(target), QByteArray("new odd"));
            QCOMPARE(QDir(cacheDir).entryList(QDir::Files | QDir::System), QStringList());
        }
        QVERIFY(!newLogLines().join('\n').contains(u("Не удалось заменить файл")));
    }

    // A copy's temporary file beside its target has a short name of its own, so even a
    // name near the system's limit of 255 bytes can be copied into place.
    void longNameIsCopied()
    {
        const QString longName = QString(250, 'n') + ".dat";
        const QList<FileMover::Item> items{downloaded(longName, "shared"), item("short.dat", "shared")};
        FileMover mover(items, countUses(items), programDir);
        QVERIFY(mover.install());
        QCOMPARE(snapshot(), (Snapshot{{longName, "shared"}, {"short.dat", "shared"}}));
    }

    // A file that another program holds for a moment (a game that is closing, a virus
    // scanner) is waited for; one held longer than the wait fails the installation,
    // rolled back, with the file named. Its content was unreadable during the check, as
    // for a file opened without sharing on Windows.
    void heldFileIsWaitedFor_data()
    {
        QTest::addColumn<bool>("letGo");
        QTest::newRow("held for a moment") << true;
        QTest::newRow("held all along") << false;
    }

    void heldFileIsWaitedFor()
    {
        QFETCH(bool, letGo);
        writeFile(programFile("a.dat"), "old a");
        writeFile(programFile("data/held.pak"), "old held");
        QList<FileMover::Item> items{downloaded("a.dat", "new a"), downloaded("data/held.pak", "new held")};
        items.last().backupPath = cacheDir + '/';
        const Snapshot before = snapshot();

        HeldFile hold(programFile("data/held.pak"));
        if (!hold.held())
            QSKIP(qPrintable(hold.problem()));
        const QString waiting = u("Файл data/held.pak занят другой программой (ошибка ");
        // Let go once the installer has found the file held and said it waits.
        std::thread holder([&] {
            QElapsedTimer clock;
            clock.start();
            while (letGo && clock.elapsed() < 120000 && !LogFile::text(logOffset).contains(waiting))
                QThread::msleep(20);
            if (letGo)
                hold.release();
        });
        FileMover mover(items, countUses(items), programDir);
        if (!letGo)
            mover.setHeldFileWait(1500); // the bound, not the time a hold takes
        const bool installed = mover.install();
        holder.join();
        hold.release();

        QVERIFY(newLogLines().join('\n').contains(waiting));
        if (letGo) {
            QVERIFY(installed);
            QCOMPARE(snapshot(), (Snapshot{{"a.dat", "new a"}, {"data/held.pak", "new held"}}));
            return;
        }
        QVERIFY(!installed);
        QCOMPARE(snapshot(), before);
        const QStringList lines = newLogLines();
        QVERIFY2(lines.contains("Exception " + u("Не удалось заменить файл %1").arg(programFile("data/held.pak"))),
                 qPrintable(lines.join('\n')));
        QCOMPARE(lines.last(), u("Откат изменений. Перемещаем файл update_cache/%1 в a.dat").arg(hex("old a")));
    }

    // The undo of a copy is a move; across file systems that move fails, and the
    // rollback stops there with the system's own error code in the message.
    void rollbackStopsAtItsFirstFailure()
    {
        QTemporaryDir elsewhere(QStringLiteral("/dev/shm/tst_filemover-XXXXXX"));
        if (!elsewhere.isValid() ||
            QStorageInfo(elsewhere.path()).device() == QStorageInfo(programDir).device())
            QSKIP("needs a second file system at /dev/shm");

        writeFile(programFile("a.dat"), "old a");
        const QString sharedCache = elsewhere.filePath(hex("new a"));
        writeFile(sharedCache, "new a");
        FileMover::Item first = item("a.dat", "new a");
        first.cachePath = sharedCache;
        const QList<FileMover::Item> items{first, downloaded("b.dat", "new b"), item("c.dat", "missing")};
        QHash<QString, int> useCount = countUses(items);
        useCount[sharedCache] = 2;

        const int reportsBefore = HandOverRecords::read().size();
        FileMover mover(items, useCount, programDir);
        QVERIFY(!mover.install());

        const QString shared = QDir(programDir).relativeFilePath(sharedCache);
        QCOMPARE(newLogLines(),
                 (QStringList{
                     u("Перемещаем файл a.dat в update_cache/%1").arg(hex("old a")),
                     u("Копируем файл   %1 в a.dat").arg(shared),
                     u("Перемещаем файл update_cache/%1 в b.dat").arg(hex("new b")),
                     u("Exception Необходимый файл %1 не существует").arg(cacheFile("missing")),
                     u("Откатываем изменения файлов"),
                     u("Откат изменений. Перемещаем файл b.dat в update_cache/%1").arg(hex("new b")),
                     u("Exception Не удалось переместить файл a.dat в %1. Ошибка %2").arg(shared).arg(EXDEV),
                     u("Ошибка отката изменения файлов!"),
                 }));
        QCOMPARE(HandOverRecords::read().size(), reportsBefore + 2);
        // Left as the failure found it: the new file in place, the old one still parked,
        // and the journal kept for the next run to try again.
        QVERIFY(QFile::remove(cacheDir + "/install.journal"));
        QCOMPARE(snapshot(), (Snapshot{{"a.dat", "new a"},
                                       {"update_cache/" + hex("old a"), "old a"},
                                       {"update_cache/" + hex("new b"), "new b"}}));
    }

    // Without a plan it can trust, the repair moves nothing: any move could only make
    // things worse.
    void unreadableJournalTouchesNothing_data()
    {
        QTest::addColumn<QByteArray>("journal");
        const QByteArray park = R"({"kind":"park","from":"a.dat","to":"update_cache/x"})";
        QTest::newRow("cut short") << QByteArray(R"({"version":1,"committed":false,"steps":[)") + park;
        QTest::newRow("not JSON") << QByteArray("garbage \xff\xfe");
        QTest::newRow("other version")
            << QByteArray(R"({"version":2,"committed":false,"folders":[],"steps":[)") + park + "]}";
        QTest::newRow("unknown step")
            << QByteArray(R"({"version":1,"committed":false,"folders":[],"steps":[{"kind":"swap","from":"a.dat","to":"b"}]})");
        QTest::newRow("path outside the program folder")
            << QByteArray(R"({"version":1,"committed":false,"folders":[],"steps":[{"kind":"move","from":"../x","to":"a.dat"}]})");
        // Well formed, but bigger than any journal the installer writes.
        QTest::newRow("bigger than a journal of ours")
            << QByteArray(R"({"version":1,"committed":false,"folders":[],"steps":[{"kind":"move","from":"update_cache/x","to":"a.dat"}],"note":")") +
                   QByteArray(int(InstallJournal::maxBytes), 'x') + "\"}";
        QTest::newRow("a copy's temporary file of another name")
            << QByteArray(R"({"version":1,"committed":false,"folders":[],"steps":[{"kind":"copy","from":"update_cache/x","to":"b.dat","temporary":"a.dat"}]})");
    }

    void unreadableJournalTouchesNothing()
    {
        QFETCH(QByteArray, journal);
        writeFile(programFile("a.dat"), "new a");
        writeFile(cacheFile("old a"), "old a");
        writeFile(cacheDir + "/install.journal", journal);
        const Snapshot before = snapshot();

        InstallRepair::repairInterrupted(programDir);

        Snapshot expected = before;
        expected.insert("update_cache/install.journal.unreadable", expected.take("update_cache/install.journal"));
        QCOMPARE(snapshot(), expected);
        QCOMPARE(newLogLines(), QStringList{u("Журнал установки не читается, файлы оставлены как есть; журнал "
                                              "отложен в update_cache/install.journal.unreadable")});
    }

    // A big installation cut off after all its steps: 20,000 files replaced, each parked
    // and then moved in, 40,000 steps in the journal. Undoing them takes a look at the
    // journal per step, not a walk through it: the repair is done in a time far below
    // what the walks cost (over a minute).
    void bigJournalIsRepairedInTime()
    {
        constexpr int files = 20000;
        // A game installed deep down, as some are: long paths that differ only at their end.
        const QString deepDir = programDir + QStringLiteral("/%1/%1/%1/%1/%1/%1").arg(QString(40, 'g'));
        const QString deepCache = deepDir + "/update_cache";
        InstallJournal journal(deepDir);
        QVERIFY(QDir().mkpath(deepDir + "/data"));
        QVERIFY(QDir().mkpath(deepCache));
        for (int i = 0; i < files; ++i) {
            const QString target = deepDir + QStringLiteral("/data/file%1.dat").arg(i, 5, 10, QLatin1Char('0'));
            // Parking places and cache files as the driver names them: 32 hex digits.
            const QString parked = deepCache + '/' + QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
            const QString cached = deepCache + '/' + QStringLiteral("%1").arg(files + i, 32, 16, QLatin1Char('0'));
            writeFile(target, "new");
            writeFile(parked, "old");
            journal.steps.append({InstallJournal::Step::Park, QDir::toNativeSeparators(target),
                                  QDir::toNativeSeparators(parked)});
            journal.steps.append({InstallJournal::Step::Move, QDir::toNativeSeparators(cached),
                                  QDir::toNativeSeparators(target)});
        }
        QCOMPARE(journal.write(), 0);

        QElapsedTimer clock;
        clock.start();
        InstallRepair::repairInterrupted(deepDir);
        const qint64 elapsed = clock.elapsed();
        qInfo() << "repaired" << 2 * files << "steps in" << elapsed << "ms";
        QVERIFY2(elapsed < 20000, qPrintable(QString::number(elapsed)));
        QVERIFY(!QFile::exists(journal.path()));
        QCOMPARE(readFile(deepDir + "/data/file00000.dat"), QByteArray("old"));
        QCOMPARE(readFile(deepDir + "/data/file19999.dat"), QByteArray("old"));
        QCOMPARE(newLogLines().last(), u("Прерванная установка отменена, отменено шагов: %1").arg(2 * files));
    }

    // A copy cut off by a kill leaves its temporary file beside its target; the repair
    // removes it with the rest of the installation, named as this launcher names it or
    // as older ones did.
    void copyTemporaryIsRemoved_data()
    {
        QTest::addColumn<QString>("temporaryA");
        QTest::addColumn<QString>("temporaryB");
        QTest::newRow("this launcher's name")
            << "maps/.pc-" + QString::fromLatin1(QCryptographicHash::hash("a.map", QCryptographicHash::Md5).toHex())
            << "maps/.pc-" + QString::fromLatin1(QCryptographicHash::hash("b.map", QCryptographicHash::Md5).toHex());
        QTest::newRow("an older launcher's name") << "maps/a.map.pelmora-copy" << "maps/b.map.pelmora-copy";
    }

    void copyTemporaryIsRemoved()
    {
        QFETCH(QString, temporaryA);
        QFETCH(QString, temporaryB);
        writeFile(programFile("maps/a.map"), "new map");
        writeFile(programFile(temporaryB), "new m");
        writeFile(cacheFile("new map"), "new map");
        writeFile(cacheDir + "/install.journal",
                  QStringLiteral(R"({"version":1,"committed":false,"folders":["maps"],"steps":[)"
                                 R"({"kind":"copy","from":"update_cache/%1","to":"maps/a.map","temporary":"%2"},)"
                                 R"({"kind":"copy","from":"update_cache/%1","to":"maps/b.map","temporary":"%3"}]})")
                      .arg(hex("new map"), temporaryA, temporaryB)
                      .toUtf8());

        InstallRepair::repairInterrupted(programDir);

        QCOMPARE(snapshot(), (Snapshot{{"update_cache/" + hex("new map"), "new map"}}));
        QVERIFY(!QFileInfo::exists(programFile("maps")));
    }

    // A journal with the committed mark: every step took effect, only the parked files
    // remain to be deleted.
    void committedJournalIsFinished()
    {
        writeFile(programFile("a.dat"), "new a");
        writeFile(programFile("sub/b.dat"), "new b");
        writeFile(cacheFile("old a"), "old a");
        writeFile(cacheDir + "/install.journal",
                  QStringLiteral(R"({"version":1,"committed":true,"folders":["sub"],"steps":[)"
                                 R"({"kind":"park","from":"a.dat","to":"update_cache/%1"},)"
                                 R"({"kind":"move","from":"update_cache/%2","to":"a.dat"},)"
                                 R"({"kind":"move","from":"update_cache/%3","to":"sub/b.dat"}]})")
                      .arg(hex("old a"), hex("new a"), hex("new b"))
                      .toUtf8());

        InstallRepair::repairInterrupted(programDir);

        QCOMPARE(snapshot(), (Snapshot{{"a.dat", "new a"}, {"sub/b.dat", "new b"}}));
        QCOMPARE(newLogLines(),
                 (QStringList{
                     u("Найден журнал прерванной установки: установка уже применена, завершаем её"),
                     u("Удаляем временный файл update_cache/%1").arg(hex("old a")),
                     u("Обновление успешно применено"),
                 }));
    }

    void launcherEntryIsInstalledBeside_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("as listed") << "pelmora.exe";
        QTest::newRow("other letter case") << "Pelmora.EXE";
    }

    void launcherEntryIsInstalledBeside()
    {
        QFETCH(QString, name);
        writeFile(programFile("pelmora.exe"), "running launcher");
        const QList<FileMover::Item> items{downloaded(name, "new launcher")};
        FileMover mover(items, countUses(items), programDir);
        QVERIFY(mover.install());

        QCOMPARE(snapshot(),
                 (Snapshot{{"pelmora.exe", "running launcher"}, {"pelmora_new.exe", "new launcher"}}));
        QCOMPARE(newLogLines(),
                 (QStringList{
                     u("Перемещаем файл update_cache/%1 в pelmora_new.exe").arg(hex("new launcher")),
                     u("Обновление успешно применено"),
                 }));
    }

    void replaceLauncher_data()
    {
        QTest::addColumn<bool>("oldLauncher");
        QTest::addColumn<bool>("staleParkedLauncher");
        QTest::addColumn<bool>("hardLinks");
        QTest::newRow("plain") << true << false << true;
        QTest::newRow("parked launcher of an earlier takeover") << true << true << true;
        QTest::newRow("no old launcher") << false << false << true;
        // FAT32 or exFAT: the old launcher is kept as a copy instead of a second name.
        QTest::newRow("file system without hard links") << true << false << false;
    }

    void replaceLauncher()
    {
        QFETCH(bool, oldLauncher);
        QFETCH(bool, staleParkedLauncher);
        QFETCH(bool, hardLinks);
        if (!hardLinks)
            qputenv("PELMORA_TEST_NO_HARD_LINKS", "1");
        const auto restore = qScopeGuard([] { qunsetenv("PELMORA_TEST_NO_HARD_LINKS"); });
        writeFile(programFile("pelmora_new.exe"), "new launcher");
        QVERIFY(QFile::setPermissions(programFile("pelmora_new.exe"),
                                      QFile::permissions(programFile("pelmora_new.exe")) | QFile::ExeOwner));
        if (oldLauncher)
            writeFile(programFile("pelmora.exe"), "old launcher");
        if (staleParkedLauncher)
            writeFile(programFile("pelmora_old.exe"), "older launcher");

        FileMover mover({}, {}, programDir);
        QVERIFY(mover.replaceLauncher());

        QCOMPARE(snapshot(), (Snapshot{{"pelmora.exe", "new launcher"}}));
        QVERIFY(QFileInfo(programFile("pelmora.exe")).isExecutable());
        QStringList expected;
        // The old launcher keeps a second name (a hard link), so pelmora.exe is never
        // missing; either way the step is the move of the old launcher aside.
        if (oldLauncher)
            expected << u("Перемещаем файл pelmora.exe в pelmora_old.exe");
        expected << u("Перемещаем файл pelmora_new.exe в pelmora.exe");
        if (oldLauncher)
            expected << u("Удаляем временный файл pelmora_old.exe");
        expected << u("Обновление успешно применено");
        QCOMPARE(newLogLines(), expected);
    }

    void replaceLauncherFailure_data()
    {
        QTest::addColumn<bool>("newLauncher");
        QTest::newRow("new launcher missing") << false;
        QTest::newRow("parking name taken by a folder") << true;
    }

    void replaceLauncherFailure()
    {
        QFETCH(bool, newLauncher);
        writeFile(programFile("pelmora.exe"), "old launcher");
        if (newLauncher)
            writeFile(programFile("pelmora_new.exe"), "new launcher");
        writeFile(programFile("pelmora_old.exe/left by hand"), "x");
        const QString message =
            newLauncher ? u("Не удалось заменить файл %1").arg(programFile("pelmora_old.exe"))
                        : u("Необходимый файл %1 не существует").arg(programFile("pelmora_new.exe"));

        const Snapshot before = snapshot();
        FileMover mover({}, {}, programDir);
        QVERIFY(!mover.replaceLauncher());

        QCOMPARE(snapshot(), before);
        QVERIFY(mover.journal().isEmpty());
        QCOMPARE(newLogLines(), (QStringList{"Exception " + message, u("Откатываем изменения файлов")}));
    }
};

QTEST_GUILESS_MAIN(TestFileMover)
#include "tst_filemover.moc"
