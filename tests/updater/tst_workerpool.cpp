#include "PeImageBuilder.h"
#include "core/AppInfo.h"
#include "core/Settings.h"
#include "support/ScratchWorkingDir.h"
#include "support/TestEnvironment.h"
#include "updater/HashFileWorker.h"
#include "updater/WorkerPool.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {
constexpr char textContent[] = "hello\n";
constexpr char textMd5[] = "b1946ac92492d2347c6235b4d2611184";
constexpr char emptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";
constexpr qint64 knownTime = 1500000000;

// One file's block as it must read on the wire; `name` is given already encoded, so
// that the test states the encoding rather than recomputing it.
QString block(const QString &name, const QString &hash, const QString &version, const QString &time)
{
    return QStringLiteral("hash%5B%1%5D=%2&ver%5B%1%5D=%3&ctime%5B%1%5D=%4").arg(name, hash, version, time);
}

// Records the report each time a result is about to be delivered to the pool.
class DeliveryWatch : public QObject {
public:
    explicit DeliveryWatch(WorkerPool *pool) : pool(pool) { pool->installEventFilter(this); }
    QStringList reportsBeforeDelivery;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall)
            reportsBeforeDelivery << pool->result();
        return false;
    }

private:
    WorkerPool *pool;
};
} // namespace

// The pool against real files. Workers look for the game files in the program's
// folder, which for this test is the folder of the test binary: every case lays its
// files out in a folder of its own there ("caseN/...") and removes it afterwards.
// The configuration is a packed pelmora.cfg in a scratch working directory.
class TestWorkerPool : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<ScratchWorkingDir> workingDir;
    std::unique_ptr<Settings> settings;
    QString caseName;
    int caseCount = 0;

    // "caseN/<name>", the way the configuration names it.
    QString caseFile(const QString &name) const { return caseName + QLatin1Char('/') + name; }

    bool createFile(const QString &name, const QByteArray &bytes, qint64 modified = knownTime)
    {
        const QString path = AppInfo::appFilePath(caseFile(name));
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        QFile file(path);
        // Flushed first: a write still in the buffer would stamp the file again on close.
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush() &&
               file.setFileTime(QDateTime::fromSecsSinceEpoch(modified, Qt::UTC),
                                QFileDevice::FileModificationTime);
    }

    // Writes the packed configuration and reads it, as the application does at start-up.
    bool configure(const QString &launcher, const QString &fileList, const QString &projectId = "12")
    {
        const QString ini =
            QStringLiteral("[game]\nprojectId=%1\nlauncher=%2\nlink_register=https://r.example/\n"
                           "file_list=%3\n")
                .arg(projectId, launcher, fileList);
        QFile cfg{QLatin1String(Settings::fileName)};
        const QByteArray packed = qCompress(ini.toUtf8());
        if (!cfg.open(QIODevice::WriteOnly) || cfg.write(packed) != packed.size())
            return false;
        cfg.close();
        settings = std::make_unique<Settings>();
        return settings->valid;
    }

    // Lets every worker finish, delivers their queued results, and splits the report
    // into its file blocks (sorted: the order of completion is not fixed).
    static QStringList finishedBlocks(WorkerPool &pool, const QString &pid = "12")
    {
        pool.waitForDone();
        QCoreApplication::sendPostedEvents(&pool, QEvent::MetaCall);
        const QString report = pool.result();
        const QString separator = QStringLiteral("&pid=%1&").arg(pid);
        if (!report.startsWith(separator.mid(1)))
            return {QStringLiteral("report does not start with the pid item: ") + report};
        QStringList blocks = (QLatin1Char('&') + report).split(separator);
        blocks.removeFirst(); // the empty text before the first separator
        blocks.sort();
        return blocks;
    }

    static QStringList sorted(QStringList list)
    {
        list.sort();
        return list;
    }

private slots:
    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        workingDir = std::make_unique<ScratchWorkingDir>();
        caseName = QStringLiteral("case%1").arg(++caseCount);
    }

    void cleanup()
    {
        settings.reset();
        QDir(AppInfo::appFilePath(caseName)).removeRecursively();
        workingDir.reset();
        environment.reset();
    }

    void registersItselfWithThreeThreads()
    {
        QVERIFY(configure(caseFile("game.exe"), QString()));
        {
            WorkerPool pool(nullptr);
            QCOMPARE(WorkerPool::instance(), &pool);
            QCOMPARE(pool.maxThreadCount(), 3);
        }
        QCOMPARE(WorkerPool::instance(), nullptr);
    }

    void missingLauncherAndEmptyListGiveOneBlock()
    {
        QVERIFY(configure(caseFile("game.exe"), QString()));
        WorkerPool pool(nullptr);
        QCOMPARE(finishedBlocks(pool), QStringList{block(caseFile("game.exe"), "0", "0", "0")});
    }

    void textPeAndEmptyFiles()
    {
        PeImageOptions pe32Plus;
        pe32Plus.pe32Plus = true;
        pe32Plus.version = {65535, 0, 7, 12};
        const QByteArray launcher = buildPeImage().bytes;
        const QByteArray library = buildPeImage(pe32Plus).bytes;
        QVERIFY(createFile("game.exe", launcher, knownTime + 1));
        QVERIFY(createFile("bin/core.dll", library, knownTime + 2));
        QVERIFY(createFile("readme.txt", textContent));
        QVERIFY(createFile("empty.dat", QByteArray()));
        QVERIFY(configure(caseFile("game.exe"), QStringList{caseFile("bin/core.dll"), caseFile("readme.txt"),
                                                            caseFile("empty.dat"), caseFile("gone.pak")}
                                                    .join(QLatin1String(", "))));

        WorkerPool pool(nullptr);
        const QString time = QString::number(knownTime);
        const QStringList expected{
            block(caseFile("game.exe"), QCryptographicHash::hash(launcher, QCryptographicHash::Md5).toHex(),
                  "1.2.3.4", QString::number(knownTime + 1)),
            block(caseFile("bin/core.dll"),
                  QCryptographicHash::hash(library, QCryptographicHash::Md5).toHex(), "65535.0.7.12",
                  QString::number(knownTime + 2)),
            block(caseFile("readme.txt"), textMd5, "0.0.0.0", time),
            block(caseFile("empty.dat"), emptyMd5, "0.0.0.0", time),
            block(caseFile("gone.pak"), "0", "0", "0"),
        };
        QCOMPARE(finishedBlocks(pool), sorted(expected));
    }

    void unreadableFileKeepsVersionAndTime()
    {
        // A folder where the file should be exists but cannot be read as a file, even by root.
        QVERIFY(QDir().mkpath(AppInfo::appFilePath(caseFile("locked.pak"))));
        const QString time = QString::number(
            QFileInfo(AppInfo::appFilePath(caseFile("locked.pak"))).lastModified().toSecsSinceEpoch());
        QVERIFY(configure(caseFile("locked.pak"), QString()));
        WorkerPool pool(nullptr);
        QCOMPARE(finishedBlocks(pool), QStringList{block(caseFile("locked.pak"), "0", "0.0.0.0", time)});
    }

    void namesArePercentEncoded()
    {
        QVERIFY(createFile("Мой файл.txt", textContent));
        QVERIFY(
            configure(caseFile("Мой файл.txt"), QStringLiteral("\"%1\"").arg(caseFile("data [1]&x=y.pak"))));
        QCOMPARE(settings->fileList, QStringList{caseFile("data [1]&x=y.pak")});
        WorkerPool pool(nullptr);
        const QStringList expected{
            block(caseName + "/%D0%9C%D0%BE%D0%B9%20%D1%84%D0%B0%D0%B9%D0%BB.txt", textMd5, "0.0.0.0",
                  QString::number(knownTime)),
            block(caseName + "/data%20%5B1%5D%26x%3Dy.pak", "0", "0", "0"),
        };
        QCOMPARE(finishedBlocks(pool), sorted(expected));
    }

    void timeBeforeTheEpochIsNotAvailable()
    {
        QVERIFY(createFile("old.txt", textContent, -315619200)); // 1960-01-01
        QCOMPARE(QFileInfo(AppInfo::appFilePath(caseFile("old.txt"))).lastModified().toSecsSinceEpoch(),
                 qint64(-315619200));
        QVERIFY(configure(caseFile("old.txt"), QString()));
        WorkerPool pool(nullptr);
        QCOMPARE(finishedBlocks(pool),
                 QStringList{block(caseFile("old.txt"), textMd5, "0.0.0.0", "4294967295")});
    }

    void moreFilesThanThreads()
    {
        QStringList list;
        QStringList expected{block(caseFile("game.exe"), "0", "0", "0")};
        for (int i = 0; i < 7; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i);
            QVERIFY(createFile(name, textContent));
            list << caseFile(name);
            expected << block(caseFile(name), textMd5, "0.0.0.0", QString::number(knownTime));
        }
        QVERIFY(configure(caseFile("game.exe"), list.join(QLatin1String(", ")), "dev"));
        WorkerPool pool(nullptr);
        QCOMPARE(finishedBlocks(pool, "64"), sorted(expected));
    }

    // Results come back queued, so their delivery can be watched one at a time: before
    // the first nothing is there, between them the report is partial and starts with
    // "&pid=", after the last the leading "&" is gone.
    void partialReportStartsWithPid()
    {
        QVERIFY(createFile("a.txt", textContent));
        QVERIFY(createFile("b.txt", textContent));
        QVERIFY(configure(caseFile("a.txt"), caseFile("b.txt")));
        WorkerPool pool(nullptr);
        QCOMPARE(pool.result(), QString());
        DeliveryWatch watch(&pool);
        pool.waitForDone();
        QCoreApplication::sendPostedEvents(&pool, QEvent::MetaCall);

        QCOMPARE(watch.reportsBeforeDelivery.size(), 2);
        QCOMPARE(watch.reportsBeforeDelivery[0], QString());
        const QString partial = watch.reportsBeforeDelivery[1];
        QVERIFY2(partial.startsWith("&pid=12&hash%5B" + caseName), qPrintable(partial));
        QCOMPARE(partial.count("&pid="), 1);
        QVERIFY2(pool.result().startsWith("pid=12&hash%5B"), qPrintable(pool.result()));
        QVERIFY(pool.result().startsWith(partial.mid(1)));
        QCOMPARE(pool.result().count("pid=12&"), 2);
    }

    void withoutConfigurationNothingIsHashed()
    {
        WorkerPool pool(nullptr);
        pool.waitForDone();
        QCoreApplication::sendPostedEvents(&pool, QEvent::MetaCall);
        QCOMPARE(pool.result(), QString());
    }

    // The configuration's names are outside input. Whatever leads out of the program's
    // folder counts as a missing file; a pipe inside it is looked at, never opened;
    // a link that stays inside is fine.
    void namesLeadingOutCountAsMissing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QString>("version");
        QTest::newRow("absolute name") << "absolute" << "0" << "0";
        QTest::newRow("climbing out with ..") << "climb out" << "0" << "0";
        QTest::newRow("climbing back in with ..") << "climb in" << "0" << "0";
        QTest::newRow("a device") << "device" << "0" << "0";
        QTest::newRow("link to a file outside") << "file link" << "0" << "0";
        QTest::newRow("link to a device") << "device link" << "0" << "0";
        QTest::newRow("folder link leading outside") << "folder link" << "0" << "0";
        QTest::newRow("link staying inside") << "inner link" << textMd5 << "0.0.0.0";
        QTest::newRow("a pipe") << "pipe" << "0" << "0.0.0.0";
    }

    void namesLeadingOutCountAsMissing()
    {
        QFETCH(QString, kind);
        QFETCH(QString, hash);
        QFETCH(QString, version);

        // Readable, so that a name that reached it would show its digest.
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        const QString secret = outside.filePath("secret.txt");
        {
            QFile file(secret);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(textContent) == qint64(strlen(textContent)));
        }
        QVERIFY(createFile("a.txt", textContent));
        QVERIFY(QDir().mkpath(AppInfo::appFilePath(caseFile("sub"))));
        const QString here = AppInfo::appFilePath(caseFile(QString()));

        QString name;
        if (kind == "absolute") {
            name = secret;
        } else if (kind == "climb out") {
            name = QDir(AppInfo::appDirPath()).relativeFilePath(secret);
            QVERIFY(name.startsWith("../"));
        } else if (kind == "climb in") {
            name = caseFile("sub/../a.txt");
        } else if (kind == "device") {
            name = "/dev/zero";
        } else if (kind == "file link") {
            name = caseFile("link.txt");
            QVERIFY(QFile::link(secret, here + "link.txt"));
        } else if (kind == "device link") {
            name = caseFile("zero");
            QVERIFY(QFile::link("/dev/zero", here + "zero"));
        } else if (kind == "folder link") {
            name = caseFile("out/secret.txt");
            QVERIFY(QFile::link(outside.path(), here + "out"));
        } else if (kind == "inner link") {
            name = caseFile("sub/alias.txt");
            QVERIFY(QFile::link("../a.txt", here + "sub/alias.txt"));
        } else if (kind == "pipe") {
            name = caseFile("pipe");
            QCOMPARE(::mkfifo(QFile::encodeName(here + "pipe").constData(), 0600), 0);
        }
        QString time = "0";
        if (version != "0")
            time = QString::number(QFileInfo(AppInfo::appFilePath(name)).lastModified().toSecsSinceEpoch());
        QVERIFY(configure(name, QString()));

        WorkerPool pool(nullptr);
        QCOMPARE(finishedBlocks(pool), QStringList{block(name, hash, version, time)});
    }

    // Only the first maxListedFiles names of the list are fingerprinted, after the
    // launcher.
    void longListIsCut()
    {
        QStringList list;
        for (int i = 0; i < WorkerPool::maxListedFiles + 5; ++i)
            list << caseFile(QStringLiteral("f%1").arg(i, 4, 10, QLatin1Char('0')));
        QVERIFY(configure(caseFile("game.exe"), list.join(QLatin1String(", "))));
        WorkerPool pool(nullptr);
        QStringList expected{block(caseFile("game.exe"), "0", "0", "0")};
        for (int i = 0; i < WorkerPool::maxListedFiles; ++i)
            expected << block(list.at(i), "0", "0", "0");
        QCOMPARE(finishedBlocks(pool), sorted(expected));
    }

    // A file beyond the bound keeps its time but is not read: its hash is "0".
    void fileBeyondTheBoundIsNotHashed()
    {
        QVERIFY(createFile("huge.pak", QByteArray()));
        const QString path = AppInfo::appFilePath(caseFile("huge.pak"));
        {
            QFile file(path);
            // Sparse: the size costs no disk.
            QVERIFY(file.open(QIODevice::ReadWrite) && file.resize(HashFileWorker::maxHashedBytes + 1));
            QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(knownTime, Qt::UTC),
                                     QFileDevice::FileModificationTime));
        }
        QVERIFY(configure(caseFile("huge.pak"), QString()));
        QElapsedTimer clock;
        clock.start();
        WorkerPool pool(nullptr);
        QCOMPARE(finishedBlocks(pool),
                 QStringList{block(caseFile("huge.pak"), "0", "0.0.0.0", QString::number(knownTime))});
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    }

    // The end of the run does not wait for a big file to be read to its end: the pool
    // going away stops its workers between two pieces.
    void destroyedPromptlyWhileReadingABigFile()
    {
        const qint64 size = 8LL * 1024 * 1024 * 1024; // sparse; far more than a second's reading
        QStringList list;
        for (int i = 0; i < 4; ++i) {
            const QString name = QStringLiteral("big%1.pak").arg(i);
            QVERIFY(createFile(name, QByteArray()));
            QFile file(AppInfo::appFilePath(caseFile(name)));
            QVERIFY(file.open(QIODevice::ReadWrite) && file.resize(size));
            list << caseFile(name);
        }
        QVERIFY(configure(list.first(), list.mid(1).join(QLatin1String(", "))));
        auto *pool = new WorkerPool(nullptr);
        QTest::qWait(300);
        QCOMPARE(pool->activeThreadCount(), WorkerPool::maxThreads);
        QElapsedTimer clock;
        clock.start();
        delete pool;
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(WorkerPool::instance(), nullptr);
    }

    void destroyedWhileWorking()
    {
        QStringList list;
        for (int i = 0; i < 6; ++i) {
            const QString name = QStringLiteral("f%1.bin").arg(i);
            QVERIFY(createFile(name, QByteArray(1 << 20, char(i))));
            list << caseFile(name);
        }
        QVERIFY(configure(caseFile("f0.bin"), list.join(QLatin1String(", "))));
        auto *parent = new QObject;
        auto *pool = new WorkerPool(parent);
        QVERIFY(WorkerPool::instance() == pool);
        delete parent; // waits for the workers; their queued results die with the pool
        QCoreApplication::sendPostedEvents();
        QCOMPARE(WorkerPool::instance(), nullptr);
    }
};

QTEST_GUILESS_MAIN(TestWorkerPool)
#include "tst_workerpool.moc"
