// Files rebuilt from chunks by a file object, against a loopback server that serves a
// chunked profile with byte ranges, honestly or with lies.
#include "core/AppInfo.h"
#include "core/ChunkCodec.h"
#include "core/ChunkHasher.h"
#include "core/ChunkIndex.h"
#include "core/ContentChunker.h"
#include "support/HttpTestServer.h"
#include "support/LogFile.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "updater/FileObject.h"
#include "updater/RangeFetch.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <zstd.h>

#include <functional>
#include <limits>
#include <memory>

using Response = HttpTestServer::Response;

namespace {

constexpr char profile[] = "77_bz";
constexpr int hangGuardMs = 30000;

using TestFiles::md5;

// Game-like content: stretches of noise between runs of text, so that chunks compress
// unevenly, as in a real client.
QByteArray gameData(int size, quint32 seed)
{
    QByteArray data = TestFiles::noise(size, seed);
    for (int at = 0; at + 20000 < size; at += 50000)
        data.replace(at, 20000, QByteArray("level geometry ").repeated(1334).left(20000));
    return data;
}

// A chunked profile as a publisher serves it: one pack of all chunks and one index per
// file. `frameFor` may put something else in place of a chunk's frame (the index then
// names what it holds, so that only the frame lies).
struct ChunkProfile {
    QByteArray pack;
    QHash<QByteArray, QByteArray> indexes; // by id hex
    std::function<QByteArray(int chunk, const QByteArray &frame)> frameFor;
    int chunksPacked = 0;
    // Chunks of the same content name the same frame, as an index may.
    bool shareFrames = false;
    QHash<QByteArray, QPair<quint64, quint32>> framesOf; // by chunk hash

    QByteArray add(const QByteArray &content)
    {
        ChunkCodec codec;
        QVector<ChunkIndex::Chunk> chunks;
        qint64 at = 0;
        while (at < content.size()) {
            const auto *data = reinterpret_cast<const unsigned char *>(content.constData()) + at;
            const qint64 length = ContentChunker::cut(data, content.size() - at);
            ChunkIndex::Chunk chunk;
            chunk.hash = ChunkHasher::of(data, size_t(length));
            chunk.rawLength = quint32(length);
            const QByteArray key(reinterpret_cast<const char *>(chunk.hash.data()), int(chunk.hash.size()));
            if (shareFrames && framesOf.contains(key)) {
                chunk.packOffset = framesOf.value(key).first;
                chunk.packedLength = framesOf.value(key).second;
                chunks.append(chunk);
                at += length;
                continue;
            }
            QByteArray frame = codec.encode(content.constData() + at, length, 3);
            if (frameFor)
                frame = frameFor(chunksPacked, frame);
            ++chunksPacked;
            chunk.packOffset = quint64(pack.size());
            chunk.packedLength = quint32(frame.size());
            pack += frame;
            framesOf.insert(key, qMakePair(chunk.packOffset, chunk.packedLength));
            chunks.append(chunk);
            at += length;
        }
        ChunkDigest id;
        const QByteArray index = ChunkIndex::build(chunks, {packId()}, &id);
        indexes.insert(ChunkHasher::toHex(id), index);
        return ChunkHasher::toHex(id);
    }

    static ChunkDigest packId() { return ChunkHasher::of(QByteArray("the pack")); }
};

// "bytes=a-b" answered with 206 and exactly those bytes, as nginx does.
Response rangeAnswer(const HttpTestServer::Request &request, const QByteArray &body)
{
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^bytes=(\\d+)-(\\d+)$")).match(QString::fromLatin1(request.header("Range")));
    if (!match.hasMatch())
        return Response::ok(body, "application/octet-stream");
    const qint64 first = match.captured(1).toLongLong();
    const qint64 last = qMin(match.captured(2).toLongLong(), qint64(body.size()) - 1);
    if (first >= body.size())
        return Response::withStatus(416);
    Response response = Response::ok(body.mid(int(first), int(last - first + 1)), "application/octet-stream");
    response.status = 206;
    response.addHeader("Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' +
                                            QByteArray::number(body.size()));
    return response;
}

// A link that cuts each connection once it has carried `budget` body bytes (the server
// hangs up mid-answer), the way mobile links and CDN edges do: it serves `body` with
// ranges. The bytes go out in pieces, as over a real link: on loopback a whole answer
// and the hang-up can reach the client before it has read the first byte, and the
// network layer then sends the request again by itself, dropping what had come.
struct CuttingLink {
    static constexpr int pieceBytes = 64 * 1024;

    qint64 budget = 0;
    QHash<int, qint64> carried; // by connection

    Response answer(const HttpTestServer::Request &request, const QByteArray &body)
    {
        Response response = rangeAnswer(request, body);
        qint64 &used = carried[request.connection];
        const qint64 left = std::max<qint64>(budget - used, 0);
        if (response.body.size() > left) {
            response.bodyLimit = left;
            response.hangUp = true;
        }
        response.chunkSize = pieceBytes;
        response.chunkIntervalMs = 1;
        used += std::min<qint64>(response.body.size(), left);
        return response;
    }
};

void writeFile(const QString &path, const QByteArray &content)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

} // namespace

class TestChunkedBuild : public QObject {
    Q_OBJECT

    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<HttpTestServer> server;
    std::unique_ptr<QTemporaryDir> scratch;
    std::unique_ptr<QObject> driver;
    QString cacheDir;
    qint64 logOffset = 0;
    const QString folder = QStringLiteral("chunkedbuild");

    static QString chunkPath(const QByteArray &name)
    {
        return QLatin1String("/ov/pelmora/") + profile + QLatin1String(".chunks/") + QString::fromLatin1(name);
    }

    // Serves `profile` with ranges, and `content`'s stream, the fallback, at `name`;
    // returns the stream.
    QByteArray serve(const ChunkProfile &chunks, const QString &name, const QByteArray &content,
                     bool withStream = true)
    {
        const QByteArray pack = chunks.pack;
        server->route(chunkPath(ChunkHasher::toHex(ChunkProfile::packId()) + ".pack"),
                      [pack](const HttpTestServer::Request &request) { return rangeAnswer(request, pack); });
        for (auto it = chunks.indexes.cbegin(); it != chunks.indexes.cend(); ++it) {
            const QByteArray index = it.value();
            server->route(chunkPath(it.key() + ".idx"),
                          [index](const HttpTestServer::Request &request) { return rangeAnswer(request, index); });
        }
        // A stand-in where the stream must not be fetched (bzip2 is slow on big files).
        const QByteArray packed = withStream ? TestFiles::bzip2(content, 1) : QByteArray(content.size() / 2, 's');
        server->route(QLatin1String("/ov/pelmora/") + profile + '/' + name,
                      Response::ok(packed, "application/octet-stream"));
        return packed;
    }

    FileObject *make(const QString &name, const QByteArray &content, const QByteArray &packed,
                     const QByteArray &indexId)
    {
        auto *object = new FileObject(driver.get(), name, md5(content), md5(packed), packed.size(), cacheDir,
                                      QLatin1String(profile), content.size(), name);
        object->setChunkIndex(indexId);
        return object;
    }

    static int waitForReport(QSignalSpy &finished)
    {
        if (finished.isEmpty() && !finished.wait(hangGuardMs))
            return -1;
        return finished.first().first().toInt();
    }

    int streamRequests(const QString &name) const
    {
        int count = 0;
        for (const HttpTestServer::Request &request : server->requests())
            count += request.path() == QLatin1String("/ov/pelmora/") + profile + '/' + name;
        return count;
    }

    QString installed(const QString &name) const { return AppInfo::appDirPath() + '/' + name; }

    QString newLog() const { return LogFile::text(logOffset); }

private slots:
    void initTestCase()
    {
        for (const char *name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
            qunsetenv(name);
    }

    void init()
    {
        environment = std::make_unique<TestEnvironment>();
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
        QDir(installed(folder)).removeRecursively();
    }

    void cleanup()
    {
        driver.reset();
        server.reset();
        scratch.reset();
        environment.reset();
        QDir(installed(folder)).removeRecursively();
        qunsetenv("PELMORA_UPDATE_SERVER_URL");
    }

    void freshFileComesFromThePack()
    {
        const QString name = folder + QLatin1String("/fresh.pak");
        const QByteArray content = gameData(3 * 1024 * 1024 + 1234, 1);
        ChunkProfile chunks;
        const QByteArray id = chunks.add(content);
        const QByteArray packed = serve(chunks, name, content);

        FileObject *object = make(name, content, packed, id);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusReady));
        QCOMPARE(TestFiles::read(object->cachePath()), content);
        QCOMPARE(streamRequests(name), 0);
        // Everything came in ranges of the pack, fetched together, and the fetched
        // bytes are what the progress counts.
        int packRequests = 0;
        for (const HttpTestServer::Request &request : server->requests()) {
            QVERIFY(request.header("Range").startsWith("bytes="));
            packRequests += request.path().endsWith(".pack");
        }
        QVERIFY2(packRequests <= 2, qPrintable(QString::number(packRequests)));
        QCOMPARE(object->bytesFetched(), server->bodyBytesSent());
        QCOMPARE(object->bytesToFetch(), object->bytesFetched());
        QVERIFY(newLog().contains(QString::fromUtf8(FileObject::chunksBuiltText).arg(name).section('%', 0, 0).trimmed()));
        QCOMPARE(QDir(cacheDir).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    void changedFileFetchesWhatChanged_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("change");
        QTest::addColumn<qint64>("maxFetched");
        // 40 MiB: several segments, so that most of the index is never fetched.
        QTest::newRow("one byte") << 40 << "byte" << qint64(256 * 1024);
        QTest::newRow("bytes inserted at the front") << 40 << "insert" << qint64(512 * 1024);
        QTest::newRow("a region rewritten") << 8 << "region" << qint64(1536 * 1024);
        QTest::newRow("the end cut off") << 8 << "truncate" << qint64(64 * 1024);
    }

    void changedFileFetchesWhatChanged()
    {
        QFETCH(int, size);
        QFETCH(QString, change);
        QFETCH(qint64, maxFetched);
        const QString name = folder + QLatin1String("/data.pak");
        const QByteArray old = gameData(size * 1024 * 1024, 2);
        QByteArray changed = old;
        if (change == "byte")
            changed[changed.size() / 2] = char(changed.at(changed.size() / 2) ^ 1);
        else if (change == "insert")
            changed.insert(1000, TestFiles::noise(4096, 3));
        else if (change == "region")
            changed.replace(4 * 1024 * 1024, 1024 * 1024, TestFiles::noise(1024 * 1024, 4));
        else
            changed.chop(100000);
        writeFile(installed(name), old);
        ChunkProfile chunks;
        const QByteArray id = chunks.add(changed);
        const QByteArray packed = serve(chunks, name, changed, false);

        FileObject *object = make(name, changed, packed, id);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusReady));
        QCOMPARE(TestFiles::read(object->cachePath()), changed);
        QCOMPARE(streamRequests(name), 0);
        QVERIFY2(server->bodyBytesSent() <= maxFetched, qPrintable(QString::number(server->bodyBytesSent())));
        QCOMPARE(object->bytesFetched(), server->bodyBytesSent());
        // The installed file is untouched until the installation.
        QCOMPARE(TestFiles::read(installed(name)), old);
    }

    // A build cut short keeps what it checked and wrote; the next one fetches only the rest.
    void brokenBuildIsContinued()
    {
        const QString name = folder + QLatin1String("/continued.pak");
        const QByteArray content = gameData(8 * 1024 * 1024, 8);
        ChunkProfile chunks;
        const QByteArray id = chunks.add(content);
        const QByteArray packed = serve(chunks, name, content, false);
        const QString packPath = chunkPath(ChunkHasher::toHex(ChunkProfile::packId()) + ".pack");
        const QByteArray pack = chunks.pack;
        int answered = 0;
        server->route(packPath, [pack, &answered](const HttpTestServer::Request &request) {
            Response response = rangeAnswer(request, pack);
            if (++answered >= 4) {
                response.bodyLimit = 100;
                response.hangUp = true;
            }
            return response;
        });
        server->route(QLatin1String("/ov/pelmora/") + profile + '/' + name, Response::withStatus(404));
        FileObject *broken = make(name, content, packed, id);
        QSignalSpy brokenFinished(broken, &FileObject::signalFinished);
        QCOMPARE(waitForReport(brokenFinished), int(FileObject::StatusFailed));
        delete broken;
        const QString kept = cacheDir + '/' + QString::fromLatin1(md5(content).toHex()) + ".chunks";
        QTRY_VERIFY(QFileInfo(kept).size() >= 1024 * 1024);
        QVERIFY(content.startsWith(TestFiles::read(kept)));
        const qint64 keptBytes = QFileInfo(kept).size();

        serve(chunks, name, content, false);
        const qint64 before = server->bodyBytesSent();
        FileObject::resetForNewUpdate();
        FileObject *object = make(name, content, packed, id);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusReady));
        QCOMPARE(TestFiles::read(object->cachePath()), content);
        const qint64 fetched = server->bodyBytesSent() - before;
        // Kept bytes are about as compressible as the rest of the pack.
        QVERIFY2(fetched < pack.size() - keptBytes / 3, qPrintable(QString::number(fetched)));
        QVERIFY(!QFileInfo::exists(kept));
    }

    // A cut or a stall costs only the bytes that did not arrive: the rest of that range
    // is asked for again, and the file does not fall back to its stream for it.
    void cutAndStalledConnectionsAreResumed_data()
    {
        QTest::addColumn<QString>("trouble");
        QTest::newRow("every connection cut after 256 KiB") << "cut";
        QTest::newRow("the index's first answer cut part way") << "index cut";
        QTest::newRow("a pack answer falls silent part way") << "pack stall";
        QTest::newRow("the index falls silent part way") << "index stall";
    }

    void cutAndStalledConnectionsAreResumed()
    {
        QFETCH(QString, trouble);
        const bool stall = trouble.endsWith("stall");
        // A transfer that has begun is given up after a third of this in silence. Only
        // where a stall is the point: on a busy machine a short bound drops transfers
        // that are merely slow, and their bytes in flight.
        if (stall)
            FileObject::setRequestTimeout(3000);
        const QString name = folder + QLatin1String("/cut.pak");
        const QByteArray content = gameData(6 * 1024 * 1024 + 99, 9);
        ChunkProfile chunks;
        const QByteArray id = chunks.add(content);
        const QByteArray packed = serve(chunks, name, content, false);
        const QByteArray pack = chunks.pack;
        const QByteArray index = chunks.indexes.value(id);
        auto link = std::make_shared<CuttingLink>();
        link->budget = trouble == "cut" ? 256 * 1024 : std::numeric_limits<int>::max();
        // Only the first answer of the troubled route breaks off, a third of the way in.
        auto troubleGiven = std::make_shared<bool>(false);
        const auto serving = [link, stall, troubleGiven](const QByteArray &body, bool troubled) {
            return [link, stall, troubleGiven, body, troubled](const HttpTestServer::Request &request) {
                Response response = link->answer(request, body);
                if (troubled && !*troubleGiven && response.body.size() > 300) {
                    *troubleGiven = true;
                    response.bodyLimit = response.body.size() / 3;
                    response.hangUp = !stall;
                }
                return response;
            };
        };
        server->route(chunkPath(ChunkHasher::toHex(ChunkProfile::packId()) + ".pack"), serving(pack, trouble == "pack stall"));
        server->route(chunkPath(id + ".idx"), serving(index, trouble.startsWith("index")));

        FileObject *object = make(name, content, packed, id);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusReady));
        QCOMPARE(TestFiles::read(object->cachePath()), content);
        QCOMPARE(streamRequests(name), 0);
        QVERIFY(trouble == "cut" || *troubleGiven);
        // What was needed, once, and what the cuts lost in flight.
        QVERIFY(object->bytesFetched() <= pack.size() + index.size());
        qInfo() << server->bodyBytesSent() << "bytes sent for" << object->bytesFetched() << "in"
                << server->requests().size() << "requests";
        QVERIFY2(server->bodyBytesSent() <= object->bytesFetched() * 11 / 10,
                 qPrintable(QStringLiteral("%1 sent for %2").arg(server->bodyBytesSent()).arg(object->bytesFetched())));
    }

    // A server that is gone: the build asks a few times, with pauses, the file falls
    // back to its stream, which fails too, and the update ends as failed.
    void goneServerEndsTheUpdate_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("connections refused") << true;
        QTest::newRow("every answer cut before its body") << false;
    }

    void goneServerEndsTheUpdate()
    {
        QFETCH(bool, refused);
        const QString name = folder + QLatin1String("/gone.pak");
        const QByteArray content = gameData(300 * 1000, 10);
        ChunkProfile chunks;
        const QByteArray id = chunks.add(content);
        const QByteArray packed = serve(chunks, name, content);
        if (refused) {
            server.reset(); // its port now refuses
        } else {
            const auto cutAtOnce = [](const QByteArray &body) {
                return [body](const HttpTestServer::Request &request) {
                    Response response = rangeAnswer(request, body);
                    response.bodyLimit = 0;
                    response.hangUp = true;
                    return response;
                };
            };
            server->route(chunkPath(id + ".idx"), cutAtOnce(chunks.indexes.value(id)));
            server->route(QLatin1String("/ov/pelmora/") + profile + '/' + name, cutAtOnce(packed));
        }

        FileObject *object = make(name, content, packed, id);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusFailed));
        const QString log = newLog();
        QVERIFY(log.contains(QString::fromUtf8(FileObject::chunksFailedText).arg(name, QString()).section('(', 0, 0)));
        QCOMPARE(log.count(QStringLiteral("UPDATE FAILED 1")), 1);
        QCOMPARE(log.count(QStringLiteral("Exception")), FileObject::maxAttempts);
        if (refused) {
            QVERIFY(log.contains(QString::fromUtf8(FileObject::downloadFailedText).arg(name, QStringLiteral("-1"))));
            return;
        }
        int indexRequests = 0;
        for (const HttpTestServer::Request &request : server->requests())
            indexRequests += request.path().endsWith(".idx");
        QVERIFY2(indexRequests >= RangeFetch::maxFruitlessAttempts, qPrintable(QString::number(indexRequests)));
        QVERIFY(streamRequests(name) >= FileObject::maxAttempts);
    }

    // An index may name the same pack bytes for several chunks: they are fetched once,
    // in one request.
    void sharedFramesAreFetchedOnce()
    {
        const QString name = folder + QLatin1String("/repeated.pak");
        const QByteArray content = TestFiles::noise(300 * 1024, 12).repeated(6);
        ChunkProfile chunks;
        chunks.shareFrames = true;
        const QByteArray id = chunks.add(content);
        QVERIFY(chunks.pack.size() < content.size() / 2);
        const QByteArray packed = serve(chunks, name, content, false);

        FileObject *object = make(name, content, packed, id);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusReady));
        QCOMPARE(TestFiles::read(object->cachePath()), content);
        int packRequests = 0;
        for (const HttpTestServer::Request &request : server->requests())
            packRequests += request.path().endsWith(".pack");
        QCOMPARE(packRequests, 1);
        QVERIFY(server->bodyBytesSent() <= chunks.pack.size() + chunks.indexes.value(id).size());
    }

    // Whatever the server does wrong, the file comes right, from its stream, and
    // nothing else is left in update_cache.
    void liesFallBackToTheStream_data()
    {
        QTest::addColumn<QString>("lie");
        QTest::newRow("no index") << "no index";
        QTest::newRow("the index of another file") << "other index";
        QTest::newRow("an index whose counts lie") << "lying head";
        QTest::newRow("a body that is not the head's") << "lying body";
        QTest::newRow("a damaged chunk") << "damaged frame";
        QTest::newRow("a frame bomb") << "bomb";
        QTest::newRow("a pack without ranges") << "whole pack";
        QTest::newRow("another range than asked") << "wrong range";
        QTest::newRow("more bytes than asked") << "surplus";
        QTest::newRow("a pack that hangs up") << "hang up";
        QTest::newRow("a pack gone") << "no pack";
    }

    void liesFallBackToTheStream()
    {
        QFETCH(QString, lie);
        const QString name = folder + QLatin1String("/lied.pak");
        const QByteArray content = gameData(2 * 1024 * 1024, 5);
        ChunkProfile chunks;
        if (lie == "damaged frame" || lie == "bomb") {
            chunks.frameFor = [lie](int chunk, const QByteArray &frame) {
                if (chunk != 3)
                    return frame;
                if (lie == "damaged frame")
                    return QByteArray(frame).replace(frame.size() / 2, 8, "XXXXXXXX");
                // A small frame that decodes to 16 MiB of zeros.
                const QByteArray zeros(16 * 1024 * 1024, '\0');
                QByteArray bomb(int(ZSTD_compressBound(size_t(zeros.size()))), Qt::Uninitialized);
                bomb.resize(int(ZSTD_compress(bomb.data(), size_t(bomb.size()), zeros.constData(), size_t(zeros.size()), 1)));
                return bomb;
            };
        }
        QByteArray id = chunks.add(content);
        const QByteArray packed = serve(chunks, name, content);
        const QString packPath = chunkPath(ChunkHasher::toHex(ChunkProfile::packId()) + ".pack");
        const QString indexPath = chunkPath(id + ".idx");
        const QByteArray index = chunks.indexes.value(id);
        const QByteArray pack = chunks.pack;
        if (lie == "no index") {
            server->route(indexPath, Response::withStatus(404));
        } else if (lie == "other index") {
            id = ChunkProfile().add(gameData(100000, 6));
        } else if (lie == "lying head") {
            // Counts that do not add up, under an id that fits the lie.
            QByteArray head = index.left(int(ChunkIndex::headSize(index, nullptr)));
            qToLittleEndian(quint32(1000), head.data() + 24);
            ChunkDigest lyingId = ChunkHasher::of(head);
            id = ChunkHasher::toHex(lyingId);
            const QByteArray lying = head + index.mid(head.size());
            server->route(chunkPath(id + ".idx"),
                          [lying](const HttpTestServer::Request &request) { return rangeAnswer(request, lying); });
        } else if (lie == "lying body") {
            QByteArray lying = index;
            lying[lying.size() - 3] = char(lying.at(lying.size() - 3) ^ 0x40);
            server->route(indexPath, [lying](const HttpTestServer::Request &request) { return rangeAnswer(request, lying); });
        } else if (lie == "whole pack") {
            // The pack holds other files' chunks too: all of it is more than was asked for.
            server->route(packPath, Response::ok(pack + TestFiles::noise(100000, 7), "application/octet-stream"));
        } else if (lie == "wrong range") {
            server->route(packPath, [pack](const HttpTestServer::Request &request) {
                Response response = rangeAnswer(request, pack);
                // The bytes one further on, and said to be so.
                const QList<QByteArray> asked = request.header("Range").mid(6).split('-');
                const qint64 first = asked.at(0).toLongLong() + 1;
                response.headers.last().second = "bytes " + QByteArray::number(first) + '-' +
                                                 QByteArray::number(first + response.body.size() - 1) + '/' +
                                                 QByteArray::number(pack.size() + 1);
                response.body = (pack + 'x').mid(int(first), response.body.size());
                return response;
            });
        } else if (lie == "surplus") {
            server->route(packPath, [pack](const HttpTestServer::Request &request) {
                Response response = rangeAnswer(request, pack);
                response.body += QByteArray(100, 'x');
                return response;
            });
        } else if (lie == "hang up") {
            server->route(packPath, [pack](const HttpTestServer::Request &request) {
                Response response = rangeAnswer(request, pack);
                response.bodyLimit = response.body.size() / 2;
                response.hangUp = true;
                return response;
            });
        } else if (lie == "no pack") {
            server->route(packPath, Response::withStatus(404));
        }

        FileObject *object = make(name, content, packed, id);
        QSignalSpy finished(object, &FileObject::signalFinished);
        QCOMPARE(waitForReport(finished), int(FileObject::StatusReady));
        QCOMPARE(TestFiles::read(object->cachePath()), content);
        QCOMPARE(streamRequests(name), 1);
        QVERIFY(newLog().contains(QString::fromUtf8(FileObject::chunksFailedText).arg(name, QString()).section('(', 0, 0)));
        QCOMPARE(QDir(cacheDir).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestChunkedBuild)
#include "tst_chunkedbuild.moc"
