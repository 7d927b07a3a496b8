#include "core/AppInfo.h"
#include "core/ClientEnvironment.h"
#include "net/UrlReq.h"
#include "support/HandOverRecords.h"
#include "support/HttpTestServer.h"
#include "support/LogFile.h"
#include "support/StaticWebServer.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "updater/FileObject.h"

#include "PeakMemory.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPointer>
#include <QRandomGenerator>
#include <QSettings>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <memory>

using Response = HttpTestServer::Response;

namespace {

constexpr char profile[] = "77_bz";
// The machine serial this process reads from the client environment's store; its last
// four characters go with every download.
constexpr char serial[] = "00112233445566778899aabbccddeeff";
constexpr char serialTail[] = "eeff";

constexpr int hangGuardMs = 20000;
constexpr int shortTimeoutMs = 300;

using TestFiles::bzip2;
using TestFiles::md5;

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// A client file as the server publishes it.
struct Published {
    QByteArray content;
    QByteArray packed;

    static Published of(const QByteArray &content) { return {content, bzip2(content)}; }
    QByteArray fileHash() const { return md5(content); }
    QByteArray packedHash() const { return md5(packed); }
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString &path, const QByteArray &content)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

// Holds the size any file of this process may grow to, as a full disk would; writes
// past it fail instead of raising a signal.
class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 bytes)
    {
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        limited.rlim_cur = static_cast<rlim_t>(bytes);
        active = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }
    bool active = false;

private:
    rlimit previous{};
    void (*previousHandler)(int) = nullptr;
};

} // namespace

// File objects against a loopback update server, with a scratch update_cache and
// installed files in folders of their own beside this test (the program's folder).
class TestFileObject : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<HttpTestServer> server;
    std::unique_ptr<QTemporaryDir> scratch;
    std::unique_ptr<QObject> driver;
    QString cacheDir;
    qint64 logOffset = 0;
    QStringList installedDirs;

    static QString serverPath(const QString &fileName)
    {
        return QLatin1String("/ov/pelmora/") + profile + QLatin1Char('/') + fileName;
    }

    void route(const QString &fileName, const Response &response)
    {
        server->route(serverPath(fileName), response);
    }

    // A name in a folder of its own inside the program's folder, removed after the case.
    QString installedName(const QString &folder, const QString &file = QStringLiteral("data.bin"))
    {
        const QString dir = QLatin1String("fileobject_") + folder;
        QDir(AppInfo::appDirPath() + QLatin1Char('/') + dir).removeRecursively();
        installedDirs << dir;
        return dir + QLatin1Char('/') + file;
    }

    static QString installedPath(const QString &fileName) { return AppInfo::appDirPath() + '/' + fileName; }

    QString cacheFile(const QByteArray &content) const
    {
        return cacheDir + '/' + QString::fromLatin1(md5(content).toHex());
    }

    QStringList cacheEntries() const
    {
        return QDir(cacheDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                        QDir::NoDotAndDotDot);
    }

    FileObject *make(const QString &fileName, const QByteArray &fileHash, const QByteArray &packedHash,
                     qint64 size, qint64 unpackedSize = -1)
    {
        return new FileObject(driver.get(), fileName, fileHash, packedHash, size, cacheDir,
                              QLatin1String(profile), unpackedSize);
    }

    FileObject *make(const QString &fileName, const Published &file, qint64 unpackedSize = -1)
    {
        return make(fileName, file.fileHash(), file.packedHash(), file.packed.size(), unpackedSize);
    }

    // The one report of a file object.
    static int waitForReport(QSignalSpy &finished)
    {
        if (finished.isEmpty() && !finished.wait(hangGuardMs))
            return -1;
        QTest::qWait(50); // a second report would come now
        if (finished.size() != 1)
            return -2;
        return finished.first().first().toInt();
    }

    QString newLog() const { return LogFile::text(logOffset); }

    int logCount(const QString &text) const { return newLog().count(text); }

    // The requests of the file objects: when the server hangs up, the network layer may
    // send the same request again by itself (how often is its business); such repeats
    // are left out.
    QList<HttpTestServer::Request> ownRequests() const
    {
        QList<HttpTestServer::Request> own;
        for (const HttpTestServer::Request &request : server->requests()) {
            if (!own.isEmpty() && own.last().target == request.target &&
                own.last().header("Range") == request.header("Range") &&
                own.last().header("If-Range") == request.header("If-Range"))
                continue;
            own << request;
        }
        return own;
    }

    // Downloads `file` as `name`: it must arrive after `attempts` attempts, and be all
    // that is left in update_cache.
    void expectArrival(const QString &name, const Published &file, int attempts)
    {
        FileObject *object = make(name, file);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusReady));
        QCOMPARE(object->attempt, attempts);
        QVERIFY(readFile(cacheFile(file.content)) == file.content);
        QCOMPARE(cacheEntries(), QStringList{QString::fromLatin1(file.fileHash().toHex())});
    }

    // The error texts of the "update" records handed to the client environment.
    static QStringList reportedErrors()
    {
        QStringList texts;
        for (const HandOverRecords::Record &record : HandOverRecords::withAction("update"))
            texts << record.params().value("error_text").toString();
        return texts;
    }

    // What an earlier attempt kept of `file`: its first `keptBytes` packed bytes, and
    // the record of a resource of `length` bytes with the ETag "v1".
    void keepPart(const Published &file, qint64 keptBytes, qint64 length)
    {
        const QString base = cacheDir + '/' + QString::fromLatin1(file.fileHash().toHex());
        writeFile(base + ".part", file.packed.left(int(keptBytes)));
        writeFile(base + ".resume", QJsonDocument(QJsonObject{{"packedHash", QString::fromLatin1(file.packedHash().toHex())},
                                                             {"length", double(length)},
                                                             {"etag", "\"v1\""},
                                                             {"lastModified", ""}})
                                        .toJson(QJsonDocument::Compact));
    }

    static QString partPath(const QString &cacheDir, const Published &file)
    {
        return cacheDir + '/' + QString::fromLatin1(file.fileHash().toHex()) + ".part";
    }

private slots:
    void initTestCase()
    {
        // A proxy from the environment would carry these loopback requests elsewhere.
        for (const char *name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
            qunsetenv(name);
    }

    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        QSettings orvane(ClientEnvironment::organization, ClientEnvironment::orvaneApplication);
        orvane.setValue(ClientEnvironment::serialNumberKey, serial);
        orvane.sync();

        server = std::make_unique<HttpTestServer>();
        QVERIFY(server->isListening());
        qputenv("PELMORA_UPDATE_SERVER_URL", server->url("/").toString().toUtf8());
        scratch = std::make_unique<QTemporaryDir>();
        cacheDir = scratch->filePath("update_cache");
        QVERIFY(QDir().mkpath(cacheDir));
        driver = std::make_unique<QObject>();
        FileObject::resetForNewUpdate();
        FileObject::setRequestTimeout(FileObject::defaultRequestTimeoutMs);
        logOffset = LogFile::size();
    }

    void cleanup()
    {
        driver.reset();
        server.reset();
        scratch.reset();
        environment.reset();
        for (const QString &dir : qAsConst(installedDirs))
            QDir(AppInfo::appDirPath() + '/' + dir).removeRecursively();
        installedDirs.clear();
        qunsetenv("PELMORA_UPDATE_SERVER_URL");
    }

    void installedFileUpToDateNeedsNoRequest()
    {
        const QString name = installedName("uptodate");
        const QByteArray content = "the installed content, already right";
        writeFile(installedPath(name), content);
        const Published file = Published::of(content);

        FileObject *object = make(name, file);
        QCOMPARE(object->status, int(FileObject::StatusWaiting));
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusUpToDate));
        QCOMPARE(object->status, int(FileObject::StatusUpToDate));
        QCOMPARE(object->localHash, file.fileHash());
        QVERIFY(!object->downloadStarted);
        QCOMPARE(server->requests().size(), 0);
        QVERIFY(cacheEntries().isEmpty());
        QCOMPARE(object->targetPath(), QDir::toNativeSeparators(AppInfo::appDirPath() + '/' + name));
        QCOMPARE(object->cachePath(), QDir::toNativeSeparators(cacheFile(content)));
    }

    void validCachedCopyNeedsNoRequest()
    {
        const QString name = installedName("cached");
        const QByteArray old = "the old installed content";
        writeFile(installedPath(name), old);
        const Published file = Published::of("the new content, already downloaded by an earlier run");
        writeFile(cacheFile(file.content), file.content);

        FileObject *object = make(name, file);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusReady));
        QCOMPARE(server->requests().size(), 0);
        QVERIFY(!object->downloadStarted);
        QCOMPARE(readFile(cacheFile(file.content)), file.content);
        QCOMPARE(object->localHash, md5(old));
        // The installer parks the old file under the digest it was found with.
        QCOMPARE(object->backupPath(), QDir::toNativeSeparators(cacheFile(old)));
        QCOMPARE(readFile(installedPath(name)), old);
    }

    void invalidCachedCopyIsDeletedAndDownloaded()
    {
        const QString name = installedName("badcache");
        const Published file = Published::of("content the cached copy should have had");
        writeFile(cacheFile(file.content), "damaged copy");
        route(name, Response::ok(file.packed, "application/octet-stream"));
        bool cachedCopyAtRequest = true;
        connect(server.get(), &HttpTestServer::requestReceived, this,
                [&] { cachedCopyAtRequest = QFile::exists(cacheFile(file.content)); });

        FileObject *object = make(name, file);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusReady));
        QCOMPARE(server->requests().size(), 1);
        QVERIFY(!cachedCopyAtRequest);
        QCOMPARE(readFile(cacheFile(file.content)), file.content);
        QVERIFY(object->localHash.isEmpty()); // nothing installed
        QVERIFY(object->downloadStarted);
    }

    void freshDownload()
    {
        // A space and Cyrillic letters travel percent-encoded in the address.
        const QString name = installedName("fresh", QStringLiteral("данные файла 1.bin"));
        const Published file = Published::of(randomBytes(700 * 1000, 1) + QByteArray(300 * 1000, 'a'));
        route(name, Response::ok(file.packed, "application/octet-stream"));

        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        FileObject *object = make(name, file);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusReady));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        QCOMPARE(object->status, int(FileObject::StatusReady));
        QCOMPARE(object->attempt, 1);
        QVERIFY(object->downloadStarted);
        QCOMPARE(object->bytesReceived, qint64(file.packed.size()));
        // Under its final name, nothing else: no temporary file is left behind.
        QCOMPARE(cacheEntries(), QStringList{QString::fromLatin1(file.fileHash().toHex())});
        QVERIFY(readFile(cacheFile(file.content)) == file.content);
        // A file of the game, not a private temporary one.
        QVERIFY(QFileInfo(cacheFile(file.content)).permission(QFileDevice::ReadOther));
        QVERIFY(!QFile::exists(installedPath(name)));

        QCOMPARE(server->requests().size(), 1);
        const HttpTestServer::Request &request = server->requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path(), serverPath(name));
        QVERIFY2(request.target.startsWith("/ov/pelmora/77_bz/fileobject_fresh/%D0%B4"), request.target);
        const QUrlQuery query = request.query();
        QCOMPARE(query.queryItems().size(), 2);
        const qint64 rnd = query.queryItemValue("rnd").toLongLong();
        QVERIFY(rnd >= before && rnd <= after);
        QCOMPARE(query.queryItemValue("hash"), QString::fromLatin1(serialTail));
        QCOMPARE(request.header("User-Agent"), UrlReq::userAgent());
        QVERIFY(!request.header("Connection").toLower().contains("close"));

        const QString log = newLog();
        QCOMPARE(log.count("Скачиваем файл " + name + "\r\n"), 1);
        QCOMPARE(log.count("Успешно скачан файл " + name), 1);
        QCOMPARE(log.count("Exception"), 0);
        QVERIFY(reportedErrors().isEmpty());
    }

    void failedAttempts_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("downloadedLines");

        const QString checksum = "Контрольная сумма не совпадает! %1";
        const QString unpack = "Не удалось распаковать файл обновления %1";
        QTest::newRow("cut short") << "cut" << 3 << checksum << 0;
        QTest::newRow("other bytes") << "other" << 3 << checksum << 0;
        QTest::newRow("bzip2 cut short, matching its packed hash") << "truncated" << 3 << unpack << 3;
        QTest::newRow("not bzip2, matching its packed hash") << "garbage" << 3 << unpack << 3;
        QTest::newRow("404 is not retried") << "404" << 1 << "Не удалось скачать файл %1. Ошибка 404" << 0;
        QTest::newRow("500") << "500" << 3 << "Не удалось скачать файл %1. Ошибка 500" << 0;
        QTest::newRow("no answer before the time-out")
            << "silent" << 3 << "Не удалось скачать файл %1. Ошибка -5" << 0;
        // A byte every 50 ms never lets the silence deadline pass, but is far below the
        // minimum rate: a stall like a silent one, reported like a transfer cut short.
        QTest::newRow("trickle below the minimum rate") << "trickle" << 3 << checksum << 0;
        const QString oversize = "Файл %1 больше, чем указано в списке обновления";
        QTest::newRow("more bytes than the list says") << "oversize" << 3 << oversize << 0;
        QTest::newRow("unpacks to more than the list says") << "bomb" << 3 << oversize << 0;
    }

    void failedAttempts()
    {
        QFETCH(QString, answer);
        QFETCH(int, attempts);
        QFETCH(QString, message);
        QFETCH(int, downloadedLines);

        const QString name = installedName("failing");
        Published file = Published::of(randomBytes(200 * 1000, 2));
        Response response = Response::ok(file.packed, "application/octet-stream");
        if (answer == "cut") {
            response = Response::hangUpAfter(file.packed, file.packed.size() / 2);
        } else if (answer == "other") {
            response = Response::ok(bzip2("something else entirely"));
        } else if (answer == "truncated") {
            // The list describes the cut stream itself, so only unpacking can tell.
            file.packed.chop(100);
            response = Response::ok(file.packed);
        } else if (answer == "garbage") {
            file.packed = randomBytes(5000, 3);
            response = Response::ok(file.packed);
        } else if (answer == "404") {
            response = Response::withStatus(404, "not here");
        } else if (answer == "500") {
            response = Response::withStatus(500, "trouble");
        } else if (answer == "silent") {
            FileObject::setRequestTimeout(shortTimeoutMs);
            response = Response::stall();
        } else if (answer == "trickle") {
            FileObject::setRequestTimeout(shortTimeoutMs);
            response = Response::drip(file.packed, 1, 50);
        } else if (answer == "oversize") {
            // Dripped, so that the server notices when the launcher stops taking it.
            response = Response::drip(file.packed + randomBytes(16 * 1024 * 1024, 4), 64 * 1024, 2);
        }
        qint64 unpackedSize = -1;
        if (answer == "bomb") {
            // A few dozen bytes that unpack to 64 MiB, where the list promises 1000.
            file = Published::of(QByteArray(256 * 1024 * 1024, '\0'));
            QVERIFY(file.packed.size() < 4096);
            response = Response::ok(file.packed);
            unpackedSize = 1000;
        }
        route(name, response);

        QElapsedTimer clock;
        clock.start();
        FileObject *object = make(name, file, unpackedSize);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusFailed));
        QCOMPARE(object->status, int(FileObject::StatusFailed));
        QCOMPARE(object->attempt, attempts);
        // Every retry waited for its pause, twice as long before the third.
        qint64 pauses = 0;
        for (int n = 2; n <= attempts; ++n)
            pauses += qint64(FileObject::retryDelayMs) << (n - 2);
        QVERIFY2(clock.elapsed() >= pauses, qPrintable(QString::number(clock.elapsed())));
        // When the server hangs up on a connection it had kept open, the network layer
        // may send the same request again by itself; how often is its business.
        if (answer == "cut")
            QVERIFY(server->requests().size() >= attempts);
        else
            QCOMPARE(server->requests().size(), attempts);

        const QString text = message.arg(name);
        const QString log = newLog();
        QCOMPARE(log.count("Exception " + text + "\r\n"), attempts);
        QCOMPARE(log.count("Exception"), attempts);
        QCOMPARE(log.count("Скачиваем файл " + name + "\r\n"), 1);
        for (int n = 2; n <= 3; ++n)
            QCOMPARE(log.count(QString("Скачиваем файл %1 попытка %2\r\n").arg(name).arg(n)),
                     n <= attempts ? 1 : 0);
        QCOMPARE(log.count("Успешно скачан файл " + name), downloadedLines);
        QCOMPARE(log.count("UPDATE FAILED 1"), 1);
        QVERIFY(log.indexOf("UPDATE FAILED 1") > log.lastIndexOf("Exception"));
        QCOMPARE(reportedErrors(), QStringList(QVector<QString>(attempts, text).toList()));
        // Nothing under the final name, and no temporary file either.
        QTRY_VERIFY_WITH_TIMEOUT(cacheEntries().isEmpty(), hangGuardMs);
        // The launcher hangs up on the 16 MiB of surplus soon after the list's size.
        if (answer == "oversize")
            QVERIFY2(server->bodyBytesSent() < attempts * (file.packed.size() + 2 * 1024 * 1024),
                     qPrintable(QString::number(server->bodyBytesSent())));
    }

    void secondAttemptSucceeds()
    {
        const QString name = installedName("retry");
        const Published file = Published::of(randomBytes(100 * 1000, 4));
        int calls = 0;
        server->route(serverPath(name), [&](const HttpTestServer::Request &) {
            return ++calls == 1 ? Response::hangUpAfter(file.packed, 1000) : Response::ok(file.packed);
        });

        FileObject *object = make(name, file);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusReady));
        QCOMPARE(object->attempt, 2);
        QCOMPARE(calls, 2);
        QCOMPARE(readFile(cacheFile(file.content)), file.content);
        const QString log = newLog();
        QCOMPARE(log.count("Скачиваем файл " + name + " попытка 2\r\n"), 1);
        QCOMPARE(log.count("Exception"), 1);
        QCOMPARE(log.count("UPDATE FAILED"), 0);
        QCOMPARE(reportedErrors(), QStringList{"Контрольная сумма не совпадает! " + name});
    }

    void cacheThatCannotBeWritten_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("a folder under the final name")
            << "folder" << 101 << "Не удалось открыть файл для записи %1";
        QTest::newRow("update_cache is a file") << "file" << 101 << "Не удалось открыть файл для записи %1";
        QTest::newRow("update_cache is missing")
            << "missing" << 101 << "Не удалось открыть файл для записи %1";
        QTest::newRow("disk full while writing") << "full" << 102 << "Не удалось записать файл %1";
    }

    // The cache cannot take the file: the update ends at once, without a second attempt.
    void cacheThatCannotBeWritten()
    {
        QFETCH(QString, obstacle);
        QFETCH(int, code);
        QFETCH(QString, message);

        const QString name = installedName("unwritable");
        // Bigger than the file size limit below, and than the log the test writes to.
        const qint64 limit = LogFile::size() + 2 * 1024 * 1024;
        const Published file =
            Published::of(obstacle == "full" ? QByteArray(int(limit) + 1024 * 1024, 'q') : "small content");
        route(name, Response::ok(file.packed));
        if (obstacle == "folder") {
            QVERIFY(QDir().mkpath(cacheFile(file.content)));
        } else if (obstacle == "file") {
            QVERIFY(QDir(cacheDir).removeRecursively());
            writeFile(cacheDir, "a file where the folder should be");
        } else if (obstacle == "missing") {
            QVERIFY(QDir(cacheDir).removeRecursively());
        }

        std::unique_ptr<FileSizeLimit> fileSizeLimit;
        if (obstacle == "full") {
            fileSizeLimit = std::make_unique<FileSizeLimit>(limit);
            QVERIFY(fileSizeLimit->active);
        }
        FileObject *object = make(name, file);
        QSignalSpy finished(object, &FileObject::signalFinished);
        const int report = waitForReport(finished);
        fileSizeLimit.reset();
        QCOMPARE(report, int(FileObject::StatusFailed));
        QCOMPARE(object->attempt, 1);
        QCOMPARE(server->requests().size(), 1);

        const QString text = message.arg(name);
        const QString log = newLog();
        QCOMPARE(log.count(QString("Exception %1 %2\r\n").arg(code).arg(text)), 1);
        QCOMPARE(log.count("Успешно скачан файл " + name), 1);
        QCOMPARE(log.count("UPDATE FAILED 1"), 1);
        QCOMPARE(reportedErrors(), QStringList{text});
        QVERIFY(!QFileInfo(cacheFile(file.content)).isFile());
        if (obstacle == "full")
            QTRY_VERIFY_WITH_TIMEOUT(cacheEntries().isEmpty(), hangGuardMs);
    }

    // Both checks run before either download ends, so both download; they write the
    // same cache file, and both are ready.
    void twoEntriesWithOneFileHash()
    {
        const QString first = installedName("twins", "first.bin");
        const QString second = installedName("twins", "second.bin");
        const Published file = Published::of(randomBytes(300 * 1000, 5));
        const int half = file.packed.size() / 2 + 1;
        route(first, Response::drip(file.packed, half, 200));
        route(second, Response::drip(file.packed, half, 200));

        FileObject *one = make(first, file);
        FileObject *two = make(second, file);
        QSignalSpy oneFinished(one, &FileObject::signalFinished);
        QSignalSpy twoFinished(two, &FileObject::signalFinished);
        QCOMPARE(waitForReport(oneFinished), int(FileObject::StatusReady));
        QCOMPARE(waitForReport(twoFinished), int(FileObject::StatusReady));
        QCOMPARE(server->requests().size(), 2);
        QCOMPARE(one->cachePath(), two->cachePath());
        QCOMPARE(cacheEntries(), QStringList{QString::fromLatin1(file.fileHash().toHex())});
        QVERIFY(readFile(cacheFile(file.content)) == file.content);
    }

    // Far more downloads than may hold data at a time: they wait in line for their
    // turn, and every one arrives.
    void manyDownloadsTakeTurns()
    {
        const int count = 40;
        QList<FileObject *> objects;
        QList<Published> files;
        for (int i = 0; i < count; ++i) {
            const QString name = installedName("many", QString("file%1.bin").arg(i));
            files << Published::of(randomBytes(20 * 1000 + 4 * i, 100 + i));
            route(name, Response::drip(files.last().packed, 8 * 1024, 5));
            objects << make(name, files.last());
        }
        int reports = 0;
        for (FileObject *object : qAsConst(objects))
            connect(object, &FileObject::signalFinished, this, [&reports] { ++reports; });
        QTRY_COMPARE_WITH_TIMEOUT(reports, count, hangGuardMs);
        for (int i = 0; i < count; ++i) {
            QCOMPARE(objects[i]->status, int(FileObject::StatusReady));
            QVERIFY(readFile(cacheFile(files[i].content)) == files[i].content);
        }
        QCOMPARE(server->requests().size(), count);
        QCOMPARE(cacheEntries().size(), count);
    }

    void emptyHashFailsAtOnce_data()
    {
        QTest::addColumn<bool>("fileHashEmpty");
        QTest::newRow("file hash") << true;
        QTest::newRow("packed hash") << false;
    }

    void emptyHashFailsAtOnce()
    {
        QFETCH(bool, fileHashEmpty);
        const QString name = installedName("nohash");
        const Published file = Published::of("content");
        route(name, Response::ok(file.packed));
        FileObject *object = make(name, fileHashEmpty ? QByteArray() : file.fileHash(),
                                  fileHashEmpty ? file.packedHash() : QByteArray(), 10);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusFailed));
        QCOMPARE(server->requests().size(), 0);
        QCOMPARE(logCount("FileObject::startCheck() remoteHash.isEmpty()!"), 1);
        QVERIFY(reportedErrors().isEmpty());
    }

    // Once a file has failed for good, the others' downloads end without a report.
    void failureSilencesRunningDownloads()
    {
        const QString failing = installedName("silenced", "missing.bin");
        const QString running = installedName("silenced", "running.bin");
        const Published file = Published::of(randomBytes(100 * 1000, 6));
        route(failing, Response::withStatus(404));
        route(running, Response::drip(file.packed, 20 * 1000, 100));

        FileObject *one = make(failing, file);
        FileObject *two = make(running, file);
        QSignalSpy oneFinished(one, &FileObject::signalFinished);
        QSignalSpy twoFinished(two, &FileObject::signalFinished);
        QCOMPARE(waitForReport(oneFinished), int(FileObject::StatusFailed));
        QCOMPARE(two->status, int(FileObject::StatusDownloading));
        // Its request ends (and goes) all the same.
        QTRY_VERIFY_WITH_TIMEOUT(two->findChildren<UrlReq *>().isEmpty(), hangGuardMs);
        QTest::qWait(100);
        QCOMPARE(twoFinished.size(), 0);
        QCOMPARE(two->status, int(FileObject::StatusDownloading));
        QCOMPARE(logCount("Успешно скачан файл " + running), 0);
        QTRY_VERIFY_WITH_TIMEOUT(cacheEntries().isEmpty(), hangGuardMs);
    }

    // A file object deleted while its download runs takes the download with it: no
    // report, and no file left in update_cache.
    void deletedWhileDownloading()
    {
        const QString name = installedName("deleted");
        const Published file = Published::of(randomBytes(2 * 1000 * 1000, 8));
        route(name, Response::drip(file.packed, 64 * 1024, 50));

        QPointer<FileObject> object = make(name, file);
        QSignalSpy finished(object.data(), &FileObject::signalFinished);
        QTRY_VERIFY_WITH_TIMEOUT(object->bytesReceived > 500 * 1000, hangGuardMs);
        const qint64 received = object->bytesReceived;
        delete object.data();
        QTest::qWait(300);
        QCOMPARE(finished.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, hangGuardMs);
        // Nothing under the final name, no temporary file: only what arrived, kept for
        // the next attempt (a prefix of the download), and its record.
        const QString hex = QString::fromLatin1(file.fileHash().toHex());
        QTRY_COMPARE_WITH_TIMEOUT(cacheEntries(), (QStringList{hex + ".part", hex + ".resume"}), hangGuardMs);
        const QByteArray part = readFile(cacheDir + '/' + hex + ".part");
        QVERIFY(part.size() > 0);
        QVERIFY(part.size() <= received + 64 * 1024); // at most what the network layer held
        QVERIFY(file.packed.startsWith(part));
    }

    // A server that hangs up after a part of each answer: each request asks only for
    // the rest, so all together fetch the file about once, and a cut after bytes that
    // were kept is no failed attempt.
    void brokenDownloadsResume_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("lastModified");
        QTest::addColumn<int>("pieces");
        QTest::newRow("ETag and Last-Modified") << QByteArray("\"v1-5f3a\"") << QByteArray("Sat, 26 Dec 2015 10:00:00 GMT") << 3;
        QTest::newRow("Last-Modified only") << QByteArray() << QByteArray("Sat, 26 Dec 2015 10:00:00 GMT") << 3;
        QTest::newRow("weak ETag only") << QByteArray("W/\"v1\"") << QByteArray() << 3;
        QTest::newRow("no validators") << QByteArray() << QByteArray() << 3;
        // More cuts than there are attempts.
        QTest::newRow("cut every eighth") << QByteArray("\"v1\"") << QByteArray() << 8;
    }

    void brokenDownloadsResume()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        QFETCH(int, pieces);
        const QString name = installedName("resume");
        const Published file = Published::of(randomBytes(1200 * 1000, 11));
        const qint64 size = file.packed.size();
        const qint64 slice = size / pieces + 1;
        server->route(serverPath(name), [&](const HttpTestServer::Request &request) {
            return Response::ranged(request, file.packed, etag, lastModified, slice);
        });

        expectArrival(name, file, 1);
        if (QTest::currentTestFailed())
            return;

        QStringList ranges;
        QStringList ifRanges;
        for (const HttpTestServer::Request &request : ownRequests()) {
            ranges << QString::fromLatin1(request.header("Range"));
            ifRanges << QString::fromLatin1(request.header("If-Range"));
        }
        // A slice at a time, and the rest: the file once, not once per cut (and a slice
        // more for each request the network layer repeated).
        const qint64 repeats = server->requests().size() - ranges.size();
        qInfo() << "fetched" << server->bodyBytesSent() << "bytes of" << size << "with" << repeats << "repeats";
        QVERIFY(server->bodyBytesSent() >= size);
        QVERIFY(server->bodyBytesSent() <= size + repeats * slice);
        QStringList expected{QString()};
        for (qint64 at = slice; at < size; at += slice)
            expected << QString("bytes=%1-").arg(at);
        QCOMPARE(ranges, expected);
        // Only a strong validator may stand in If-Range.
        const QByteArray validator = !etag.isEmpty() && !etag.startsWith("W/") ? etag : lastModified;
        QCOMPARE(ifRanges.last(), QString::fromLatin1(validator));
        const QString log = newLog();
        for (qint64 at = slice; at < size; at += slice)
            QCOMPARE(log.count(QString("Докачиваем файл %1 с байта %2\r\n").arg(name).arg(at)), 1);
        QCOMPARE(log.count("Успешно скачан файл " + name), 1);
        QCOMPARE(log.count("Exception"), 0);
        QCOMPARE(reportedErrors(), QStringList());
    }

    // Most of a big file was kept: unpacking it again takes far longer than the
    // silence after which a request is given up, and meanwhile the rest arrives (into
    // the part file, so the server is never kept waiting); one attempt does it.
    void bigKeptPartIsUnpackedAgain()
    {
        // The second request goes out while both cores unpack the kept 90 % again; on a
        // loaded machine (a sanitizer build beside other tests) the server's first byte
        // can take longer than the short time-out of the other cases.
        FileObject::setRequestTimeout(3000);
        const QString name = installedName("replay");
        const Published file = Published::of(randomBytes(24 * 1024 * 1024, 15));
        const qint64 size = file.packed.size();
        server->route(serverPath(name), [&](const HttpTestServer::Request &request) {
            return Response::ranged(request, file.packed, "\"v1\"", {}, size * 9 / 10);
        });
        expectArrival(name, file, 1);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(ownRequests().size(), 2);
        // What the network layer still held when the server hung up may be lost with
        // the connection; the rest of the 90 % is kept.
        const QByteArray range = ownRequests().last().header("Range");
        QVERIFY2(range.startsWith("bytes=") && range.mid(6).chopped(1).toLongLong() >= size * 8 / 10, range);
        QVERIFY(server->bodyBytesSent() <= size * 11 / 10 + (server->requests().size() - 2) * size);
    }

    // The kept bytes are of no use when the server does not continue exactly them:
    // the download starts from byte 0 in the same attempt, and the right file arrives.
    void answersThatDoNotContinue_data()
    {
        QTest::addColumn<QString>("behaviour");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("refusedAnswer");
        // The first attempt gets half of an older version of the file (ETag "old").
        QTest::newRow("changed ETag, If-Range understood") << "if-range" << 2 << 200;
        QTest::newRow("changed ETag, If-Range ignored") << "ignores if-range" << 3 << 206;
        QTest::newRow("changed Last-Modified, If-Range ignored") << "changed date" << 3 << 206;
        // The first attempt gets half of the right file.
        QTest::newRow("Range ignored") << "no ranges" << 2 << 200;
        QTest::newRow("rest from another offset") << "wrong offset" << 3 << 206;
        QTest::newRow("another total length") << "wrong total" << 3 << 206;
        QTest::newRow("range not satisfiable") << "416" << 3 << 416;
    }

    void answersThatDoNotContinue()
    {
        QFETCH(QString, behaviour);
        QFETCH(int, requests);
        QFETCH(int, refusedAnswer);
        const QString name = installedName("restart");
        const Published file = Published::of(randomBytes(900 * 1000, 13));
        // The older version is as long as the new one: only its validators tell them apart.
        Published old = file;
        for (int i = 0; i < 1000; ++i)
            old.packed[i] = char(~old.packed[i]);
        const QByteArray date = "Sat, 26 Dec 2015 10:00:00 GMT";
        const bool changed = behaviour == "if-range" || behaviour == "ignores if-range" || behaviour == "changed date";
        int calls = 0;
        server->route(serverPath(name), [&](const HttpTestServer::Request &request) {
            ++calls;
            if (calls == 1) {
                if (behaviour == "changed date")
                    return Response::ranged(request, old.packed, {}, date, old.packed.size() / 2);
                return Response::ranged(request, changed ? old.packed : file.packed, "\"old\"", {},
                                    (changed ? old : file).packed.size() / 2);
            }
            HttpTestServer::Request plain = request;
            if (behaviour == "ignores if-range" || behaviour == "changed date")
                plain.headers.removeAt(plain.headerIndex("If-Range"));
            if (behaviour == "no ranges")
                plain.headers.clear();
            Response answer = behaviour == "changed date"
                                  ? Response::ranged(plain, file.packed, {}, "Sun, 27 Dec 2015 10:00:00 GMT")
                                  : Response::ranged(plain, file.packed, changed ? "\"new\"" : "\"old\"", {});
            if (!request.header("Range").isEmpty() && (behaviour == "wrong offset" || behaviour == "wrong total")) {
                // A 206 that is not the rest that was asked for.
                const qint64 total = file.packed.size() + (behaviour == "wrong total" ? 1 : 0);
                answer.status = 206;
                answer.body = file.packed.mid(1000);
                answer.headers.clear();
                answer.addHeader("ETag", "\"old\"");
                answer.addHeader("Content-Range", "bytes 1000-" + QByteArray::number(total - 1) + '/' +
                                                      QByteArray::number(total));
            } else if (!request.header("Range").isEmpty() && behaviour == "416") {
                answer = Response::withStatus(416);
                answer.addHeader("Content-Range", "bytes */1000");
            }
            return answer;
        });

        expectArrival(name, file, 1);
        if (QTest::currentTestFailed())
            return;
        const QList<HttpTestServer::Request> received = ownRequests();
        QCOMPARE(received.size(), requests);
        QVERIFY(calls >= requests);
        QVERIFY(!received.at(1).header("Range").isEmpty()); // the second request asked for the rest...
        if (requests == 3)
            QVERIFY(received.at(2).header("Range").isEmpty()); // ...and then for everything
        const QString log = newLog();
        QCOMPARE(log.count(QString("Сервер не продолжил файл %1 (ответ %2): скачиваем заново\r\n")
                               .arg(name)
                               .arg(refusedAnswer)),
                 1);
        QCOMPARE(log.count("Докачиваем файл"), 0);
        QCOMPARE(log.count("Exception"), 0); // a cut after kept bytes is no failed attempt
    }

    // A server that announces a terabyte where the list gives no size: nothing of it is
    // kept on the disk (it could not have the free-space reserve left), and nothing stays.
    void announcedTerabyteIsNotKept()
    {
        const QString name = installedName("terabyte");
        const Published file = Published::of(randomBytes(300 * 1000, 16));
        route(name, Response::flood(qint64(1000) * 1000 * 1000 * 1000));
        FileObject *object = make(name, file.fileHash(), file.packedHash(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(server->bodyBytesSent() > 48 * 1024 * 1024, hangGuardMs);
        const QFileInfo part(partPath(cacheDir, file));
        QVERIFY2(!part.exists(), qPrintable(QString::number(part.size())));
        delete object;
        QTRY_VERIFY_WITH_TIMEOUT(cacheEntries().isEmpty(), hangGuardMs);
    }

    // A kept part whose record is of another length than the list's size cannot be the
    // start of the listed file: it goes, and the file is fetched whole.
    void keptPartOfAnotherLength()
    {
        const QString name = installedName("otherlength");
        const Published file = Published::of(randomBytes(600 * 1000, 17));
        keepPart(file, file.packed.size() / 2, qint64(1000) * 1000 * 1000 * 1000);
        server->route(serverPath(name), [&](const HttpTestServer::Request &request) {
            return Response::ranged(request, file.packed, "\"v1\"", {});
        });
        expectArrival(name, file, 1);
        QCOMPARE(ownRequests().size(), 1);
        QVERIFY(ownRequests().first().header("Range").isEmpty());
    }

    // update_cache cannot be changed (here it is immutable), so the kept part cannot be
    // removed, and the server refuses every range: the part is given up after the first
    // refusal and the file is asked for whole, instead of the rest of the same part
    // again and again; the cache then cannot take the file, which ends the update.
    void partThatCannotBeRemoved()
    {
        const QString name = installedName("stuck");
        const Published file = Published::of(randomBytes(600 * 1000, 18));
        keepPart(file, file.packed.size() / 2, file.packed.size());
        // Immutable: not even root can remove or make a file there (where the file
        // system has the flag).
        struct Immutable {
            QString path;
            bool set = false;
            ~Immutable()
            {
                if (set)
                    QProcess::execute("chattr", {"-i", path});
            }
        } immutable{cacheDir};
        immutable.set = QProcess::execute("chattr", {"+i", cacheDir}) == 0;
        if (!immutable.set || QFile::remove(partPath(cacheDir, file)))
            QSKIP("needs chattr +i to make a folder whose files cannot be removed");
        server->route(serverPath(name), [&](const HttpTestServer::Request &request) {
            if (!request.header("Range").isEmpty())
                return Response::withStatus(416).addHeader("Content-Range", "bytes */1");
            return Response::ok(file.packed);
        });
        FileObject *object = make(name, file);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusFailed));
        QCOMPARE(object->attempt, 1);
        QCOMPARE(ownRequests().size(), 2);
        QVERIFY(!ownRequests().at(0).header("Range").isEmpty());
        QVERIFY(ownRequests().at(1).header("Range").isEmpty());
        QCOMPARE(logCount("Exception 101 Не удалось открыть файл для записи " + name), 1);
    }

    // A named pipe under a name of the cache holds nothing up: it is not a file of ours.
    void pipeInTheCache_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("the resume record") << ".resume";
        QTest::newRow("the verified copy") << "";
    }

    void pipeInTheCache()
    {
        QFETCH(QString, suffix);
        const QString name = installedName("pipe");
        const Published file = Published::of(randomBytes(600 * 1000, 19));
        keepPart(file, file.packed.size() / 2, file.packed.size());
        const QString pipe = cacheDir + '/' + QString::fromLatin1(file.fileHash().toHex()) + suffix;
        QFile::remove(pipe);
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        server->route(serverPath(name), [&](const HttpTestServer::Request &request) {
            return Response::ranged(request, file.packed, "\"v1\"", {});
        });
        // Should the pipe's reader wait for a writer, one comes after a while, so that the
        // test fails instead of hanging.
        std::atomic<bool> done{false};
        std::atomic<bool> rescued{false};
        std::thread rescuer([&] {
            for (int i = 0; i < 100 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (done)
                return;
            const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                rescued = true;
                ::close(fd);
            }
        });
        FileObject *object = make(name, file);
        QSignalSpy finished(object, &FileObject::signalFinished);
        const int report = waitForReport(finished);
        done = true;
        rescuer.join();
        QVERIFY(!rescued);
        QCOMPARE(report, int(FileObject::StatusReady));
        QVERIFY(readFile(cacheFile(file.content)) == file.content);
    }

    // A kept part that is not plainly the file this installation made is never
    // written on: not when it has a second name elsewhere, not when it belongs to
    // someone else. The file comes whole, and the other file is as it was.
    void partNotOfOurOwn_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("a second name of a file elsewhere") << "hard link";
        QTest::newRow("another user's") << "owner";
    }

    void partNotOfOurOwn()
    {
        QFETCH(QString, how);
        const QString name = installedName("foreign");
        const Published file = Published::of(randomBytes(600 * 1000, 20));
        keepPart(file, file.packed.size() / 2, file.packed.size());
        const QString part = partPath(cacheDir, file);
        const QString elsewhere = scratch->filePath("elsewhere.bin");
        const QByteArray before = readFile(part);
        if (how == "hard link") {
            QVERIFY(QFile::rename(part, elsewhere));
            QCOMPARE(::link(QFile::encodeName(elsewhere).constData(), QFile::encodeName(part).constData()), 0);
        } else if (::chown(QFile::encodeName(part).constData(), ::geteuid() + 4321, ::getegid()) != 0) {
            QSKIP("needs the right to give a file away");
        }
        server->route(serverPath(name), [&](const HttpTestServer::Request &request) {
            return Response::ranged(request, file.packed, "\"v1\"", {});
        });
        expectArrival(name, file, 1);
        QVERIFY(ownRequests().first().header("Range").isEmpty());
        if (how == "hard link")
            QVERIFY(readFile(elsewhere) == before);
    }

    // Small downloads are fetched again whole: nothing is kept of them.
    void smallDownloadsAreNotKept()
    {
        const QString name = installedName("small");
        const Published file = Published::of(randomBytes(100 * 1000, 14));
        server->route(serverPath(name), [&](const HttpTestServer::Request &request) {
            return Response::ranged(request, file.packed, "\"v1\"", {}, file.packed.size() / 2);
        });
        FileObject *object = make(name, file);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusFailed));
        for (const HttpTestServer::Request &request : server->requests())
            QVERIFY(request.header("Range").isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(cacheEntries().isEmpty(), hangGuardMs);
    }

    // A file far bigger than the memory the download may take, from a real web server
    // in a process of its own that sends as fast as it is let: the peak resident size
    // grows by the bounded buffers only, not by the file.
    void bigFileKeepsMemoryBounded()
    {
        const QString warmUpName = installedName("big", "small.bin");
        const QString name = installedName("big", "big.bin");
        const int size = 64 * 1024 * 1024;
        const Published warmUp = Published::of(randomBytes(1024 * 1024, 10));
        writeFile(scratch->filePath("web") + serverPath(warmUpName), warmUp.packed);
        QByteArray fileHash;
        QByteArray packedHash;
        qint64 packedSize = 0;
        {
            // Four bits of noise per byte: it packs to about half, and quickly.
            QByteArray content = randomBytes(size, 9);
            for (char &byte : content)
                byte = static_cast<char>(byte & 0x0f);
            const Published file = Published::of(content);
            writeFile(scratch->filePath("web") + serverPath(name), file.packed);
            fileHash = file.fileHash();
            packedHash = file.packedHash();
            packedSize = file.packed.size();
        }
        StaticWebServer web(scratch->filePath("web"));
        QVERIFY(web.isRunning());
        qputenv("PELMORA_UPDATE_SERVER_URL", web.url().toString().toUtf8());

        // Threads and their memory pools are made by the first download; they are not
        // what is measured.
        FileObject *first = make(warmUpName, warmUp);
        QSignalSpy firstFinished(first, &FileObject::signalFinished);
        QCOMPARE(waitForReport(firstFinished), int(FileObject::StatusReady));

        if (!PeakMemory::meaningful())
            QSKIP("memory figures mean nothing under a sanitizer");
        QVERIFY(PeakMemory::resetPeak());
        const qint64 before = PeakMemory::resident();
        FileObject *object = make(name, fileHash, packedHash, packedSize);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusReady));
        const qint64 growth = PeakMemory::peak() - before;
        qInfo() << "peak growth" << growth / 1024 << "KiB for a file of" << size / 1024 << "KiB";
        // Holding the download and its unpacked form would take more than four times as much.
        QVERIFY2(growth < size / 3, qPrintable(QString::number(growth)));
        QCOMPARE(web.requestCount(name), 1);

        QFile cached(cacheDir + '/' + QString::fromLatin1(fileHash.toHex()));
        QVERIFY(cached.open(QIODevice::ReadOnly));
        QCryptographicHash digest(QCryptographicHash::Md5);
        QVERIFY(digest.addData(&cached));
        QCOMPARE(digest.result(), fileHash);
    }
};

QTEST_GUILESS_MAIN(TestFileObject)
#include "tst_fileobject.moc"
