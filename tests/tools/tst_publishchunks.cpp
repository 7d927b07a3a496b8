/*
 * Publishes a small generated client with --chunks and checks the result from the reader's side.
 * init() writes the client afresh before each test; checkChunks then walks the published list, has
 * rebuild() restore each file from the id that ends its line, and compares the bytes with the
 * client's. On that base the tests republish, stage, damage published files or vary the
 * compression level, and look at files, exit codes and messages. A failed QVERIFY or QCOMPARE
 * leaves just the function it stands in, so callers of checkChunks ask currentTestFailed() before
 * they use its results.
 */
#include "PublishFixture.h"
#include "support/StaticWebServer.h"
#include "support/TestFiles.h"

#include "core/ChunkCodec.h"
#include "core/ChunkIndex.h"
#include "core/ContentChunker.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <memory>
#include <system_error>

// pelmora-publish --chunks: the packs and chunk indexes it writes beside the streams,
// read back with the format's own code, what a republication adds and keeps, and what
// verify finds in them.
using namespace PublishFixture;

namespace {

// A file rebuilt from its chunk index and the packs, as a launcher without any of its
// chunks would rebuild it.
struct Rebuilt {
    // After an error, what was decoded up to the bad chunk.
    QByteArray content;
    // In file order, across all segments.
    QVector<ChunkIndex::Chunk> chunks;
    ChunkIndex::Head head;
    // The index comes first, then the packs in the order of their first use; tests rely on this
    // when they take first() or at(1).
    QStringList files; // of the chunk folder that it needs: the index and its packs
    // Empty on success; otherwise the first fault met, and the other members are incomplete.
    QString error;
};

// Works in three stages, each resting on the one before: the head, checked against the id; the
// segment bodies, which list the chunks; then the chunks themselves, cut from the packs, decoded
// and joined. It returns at the first fault with `error` set.
Rebuilt rebuild(const QString &chunkFolder, const QByteArray &idHex)
{
    Rebuilt result;
    const QString indexName = QString::fromLatin1(idHex) + ChunkIndex::indexSuffix;
    result.files << indexName;
    const QByteArray index = TestFiles::read(chunkFolder + '/' + indexName);
    // The head varies in length, so its fixed part is read first to learn how long the whole is; a
    // negative size means that part was not accepted.
    const qint64 headBytes = ChunkIndex::headSize(index.left(ChunkIndex::fixedHeadBytes), &result.error);
    if (headBytes < 0 || !ChunkIndex::readHead(index.left(int(headBytes)), &result.head, &result.error))
        return result;
    // The id is the hash of the head alone and also the index's file name. The bodies are not part
    // of this hash.
    if (ChunkHasher::toHex(ChunkHasher::of(index.left(int(headBytes)))) != idHex) {
        result.error = "the head does not hash to the id";
        return result;
    }
    for (int i = 0; i < result.head.segments.size(); ++i) {
        const ChunkIndex::Segment &segment = result.head.segments.at(i);
        QVector<ChunkIndex::Chunk> body;
        // bodyOffset counts from the start of the index file, and entries have a fixed size, so
        // the chunk count gives the length of the body.
        if (!ChunkIndex::readBody(index.mid(int(segment.bodyOffset), int(segment.chunkCount) * ChunkIndex::chunkEntryBytes),
                                  result.head, i, &body, &result.error))
            return result;
        result.chunks += body;
    }
    ChunkCodec codec;
    for (const ChunkIndex::Chunk &chunk : qAsConst(result.chunks)) {
        // A chunk names its pack by position in the head's table; the hash found there, in hex, is
        // the pack's file name.
        const QString packName = QString::fromLatin1(ChunkHasher::toHex(result.head.packs.at(int(chunk.pack)))) +
                                 ChunkIndex::packSuffix;
        if (!result.files.contains(packName))
            result.files << packName;
        const QByteArray frame =
            TestFiles::read(chunkFolder + '/' + packName).mid(int(chunk.packOffset), int(chunk.packedLength));
        QByteArray raw(int(chunk.rawLength), Qt::Uninitialized);
        // The hash is that of the raw bytes, so it is compared after decoding, and only if
        // decoding into a buffer of exactly rawLength bytes succeeded.
        if (!codec.decode(frame.constData(), frame.size(), raw.data(), raw.size()) || ChunkHasher::of(raw) != chunk.hash) {
            result.error = QStringLiteral("the chunk at %1 in %2 is wrong").arg(chunk.packOffset).arg(packName);
            return result;
        }
        result.content += raw;
    }
    return result;
}

QStringList filesIn(const QString &folder)
{
    // Hidden files are included so that a leftover dot file is noticed too. checkChunks compares
    // this with a sorted list and needs the order by name. A folder that does not exist gives an
    // empty list.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// True when both paths lead to one file on disk, as hard links do; a copy with equal bytes is not
// enough. With the error_code overload a missing file gives false instead of an exception.
bool sameFile(const QString &a, const QString &b)
{
    std::error_code error;
    return std::filesystem::equivalent(std::filesystem::u8path(a.toStdString()),
                                       std::filesystem::u8path(b.toStdString()), error);
}

qint64 bytesOf(const QString &folder, const QStringList &names)
{
    qint64 total = 0;
    for (const QString &name : names)
        total += QFileInfo(folder + '/' + name).size();
    return total;
}

} // namespace

// All tests work in one temporary folder, which init() empties before each of them, so none sees
// what another published.
class TestPublishChunks : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    QString client() const { return dir.filePath("client"); }
    // The 10 here and in chunksOf is the last argument the tests give the tool; the two have to
    // change together.
    static QString listOf(const QString &web) { return web + "/ov/pelmora/10_bz.list"; }
    static QString chunksOf(const QString &web) { return web + "/ov/pelmora/10_bz.chunks"; }

    // Every line's file rebuilt from its chunks equals the client's; the chunk folder
    // holds exactly what the indexes need. `reads` gets each path's rebuild.
    void checkChunks(const QString &web, QMap<QString, Rebuilt> *reads = nullptr)
    {
        const QList<QByteArray> lines = TestFiles::read(listOf(web)).split('\n');
        QStringList needed;
        for (const QByteArray &line : lines) {
            if (line.isEmpty())
                continue;
            const QList<QByteArray> fields = line.split(';');
            // With chunks a line has six fields. Used here are the fourth, the path within the
            // client, and the sixth, the id of the chunk index.
            QCOMPARE(fields.size(), 6);
            QVERIFY2(QRegularExpression("^[0-9a-f]{64}$").match(QString::fromLatin1(fields[5])).hasMatch(), line);
            const Rebuilt rebuilt = rebuild(chunksOf(web), fields[5]);
            QVERIFY2(rebuilt.error.isEmpty(), qPrintable(fields[3] + ": " + rebuilt.error));
            QCOMPARE(rebuilt.content, TestFiles::read(client() + '/' + QString::fromUtf8(fields[3])));
            // Identical files share one index and files may share packs, so names repeat here
            // until removeDuplicates() below.
            needed += rebuilt.files;
            if (reads)
                reads->insert(QString::fromUtf8(fields[3]), rebuilt);
        }
        needed.sort();
        needed.removeDuplicates();
        // Fails both ways: for a file that an index needs and the folder lacks, and for one that
        // lies there unneeded.
        QCOMPARE(filesIn(chunksOf(web)), needed);
        for (const QString &name : needed) {
            // A pack is named by the hash of its own bytes. Indexes are left out because rebuild()
            // has already checked their names against their heads.
            if (name.endsWith(ChunkIndex::packSuffix))
                QCOMPARE(ChunkHasher::toHex(ChunkHasher::of(TestFiles::read(chunksOf(web) + '/' + name))) +
                             ChunkIndex::packSuffix,
                         name.toLatin1());
        }
    }

    static QByteArray summary(const Run &run) { return run.out.left(run.out.indexOf('\n')); }

private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        // Removes the folder itself as well, hence the mkpath that follows.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        put(client() + "/game.exe", TestFiles::noise(1500000, 1));
        // The same noise as game.exe under another path, to show that equal content is packed
        // once.
        put(client() + "/bin/game-copy.exe", TestFiles::noise(1500000, 1));
        put(client() + "/data/unique.pak", TestFiles::noise(1200000, 7));
        // One block of 300000 bytes four times over, 1.2 MB in all, so chunks recur within a
        // single file.
        put(client() + "/data/repeats.pak", TestFiles::noise(300000, 5).repeated(4));
        // Compresses well, unlike the noise, which makes it the file for comparing levels. Its
        // name takes non-ASCII letters and a space through the list. "карта " is 11 bytes in
        // UTF-8, so the file has 550000.
        put(client() + "/data/Карта мира.txt", QByteArray("карта ").repeated(50000));
        put(client() + "/alpha.txt", "alpha\n");
        // A file without content is listed and rebuilt like the others, and is one of the seven
        // that verify counts.
        put(client() + "/data/empty.dat", QByteArray());
    }

    // The streams and the first five fields are those of a publication without chunks;
    // the chunks rebuild every file, a chunk is packed once however often the client
    // holds it, and a file's chunks lie in file order, side by side.
    void chunksRebuildEveryFileBesideTheSameStreams()
    {
        const QString plain = dir.filePath("plain");
        const QString web = dir.filePath("www");
        QCOMPARE(run({"--jobs", "2", client(), plain, "10"}).exitCode, 0);
        const Run result = run({"--chunks", "--jobs", "2", client(), web, "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QMap<QString, Rebuilt> reads;
        checkChunks(web, &reads);
        if (QTest::currentTestFailed())
            return;

        QList<QByteArray> withChunks = TestFiles::read(listOf(web)).split('\n');
        // Cuts off the sixth field, the chunk index id; what is left must equal the plain
        // publication's line.
        for (QByteArray &line : withChunks)
            line = line.left(line.lastIndexOf(';'));
        withChunks.removeAll(QByteArray());
        QList<QByteArray> without = TestFiles::read(listOf(plain)).split('\n');
        without.removeAll(QByteArray());
        QCOMPARE(withChunks, without);
        // filesIn looks at the top level only, so a file in a subfolder has to be named here.
        for (const QString &path : filesIn(plain + "/ov/pelmora/10_bz") + QStringList{"game.exe", "data/unique.pak"})
            QCOMPARE(TestFiles::read(web + "/ov/pelmora/10_bz/" + path), TestFiles::read(plain + "/ov/pelmora/10_bz/" + path));
        // The .hash covers the list as served, with the sixth fields in it.
        QCOMPARE(TestFiles::read(web + "/ov/pelmora/10_bz.hash"), md5Hex(TestFiles::read(listOf(web))));

        // Noise does not compress: packed once, game.exe, one repetition and unique.pak
        // take 3.0 MB, and the chunks across the repetitions' seams 0.3 MB more; packed
        // for every copy they would take 5.4 MB. The copies are cut at the same time
        // (their sizes are equal) and still share every chunk.
        const QStringList packs = filesIn(chunksOf(web)).filter(ChunkIndex::packSuffix);
        QVERIFY2(bytesOf(chunksOf(web), packs) < 3500000, qPrintable(QString::number(bytesOf(chunksOf(web), packs))));
        // The first name is that of the index, so equal files must share one index, not merely the
        // packs.
        QCOMPARE(reads["game.exe"].files.first(), reads["bin/game-copy.exe"].files.first());

        const QVector<ChunkIndex::Chunk> &unique = reads["data/unique.pak"].chunks;
        // With only a few chunks the loop below would prove little about their order.
        QVERIFY(unique.size() > 8);
        for (int i = 1; i < unique.size(); ++i) {
            QCOMPARE(unique[i].pack, unique[0].pack);
            // Each frame starts where the one before it ends, so a reader can fetch neighbouring
            // chunks as one range.
            QCOMPARE(unique[i].packOffset, unique[i - 1].packOffset + unique[i - 1].packedLength);
        }
    }

    // A changed file adds a pack of its new chunks only; the rest is named where it
    // lies, and what no index names any longer goes.
    void republishingPacksOnlyNewChunks()
    {
        const QString web = dir.filePath("www");
        QVERIFY(run({"--chunks", "--jobs", "2", client(), web, "10"}).exitCode == 0);
        // Names of packs and indexes come from hashes, so comparing names before and after shows
        // what was added.
        const QStringList before = filesIn(chunksOf(web));

        QByteArray game = TestFiles::read(client() + "/game.exe");
        // Overwrites 100 bytes in place. The length stays the same, and cuts away from the change
        // fall where they did, so just the chunks around it are new. bin/game-copy.exe keeps the
        // old content, and with it the old index stays in use.
        game.replace(700000, 100, QByteArray(100, 'x'));
        put(client() + "/game.exe", game);
        QVERIFY(QFile::remove(client() + "/data/repeats.pak"));
        // Has the suffix of a pack but is named by no index, so the republication must clear it
        // away.
        put(chunksOf(web) + "/stray.pack", "left by hand");
        const Run result = run({"--chunks", "--jobs", "2", client(), web, "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QMap<QString, Rebuilt> reads;
        checkChunks(web, &reads); // the stray file and the index of repeats.pak are gone
        if (QTest::currentTestFailed())
            return;

        // What is there now less what was there before: the new index of game.exe and the new
        // pack, of which the filter keeps the pack.
        QStringList added = filesIn(chunksOf(web));
        for (const QString &name : before)
            added.removeAll(name);
        const QStringList addedPacks = added.filter(ChunkIndex::packSuffix);
        QCOMPARE(addedPacks.size(), 1);
        // One to three chunks around the change, not 1.5 MB.
        QVERIFY2(bytesOf(chunksOf(web), addedPacks) < 300000,
                 qPrintable(QString::number(bytesOf(chunksOf(web), addedPacks))));
        // The space before [1-3] keeps a count such as 13 from matching by its last digit; \d\d+
        // asks for at least ten reused chunks.
        QVERIFY2(QRegularExpression(" [1-3] chunks packed, .* 1 new packs; (\\d\\d+) served chunks reused")
                     .match(QString::fromUtf8(summary(result)))
                     .hasMatch(),
                 result.out.constData());

        // Without chunks, nothing of them is served any longer.
        QCOMPARE(run({client(), web, "10"}).exitCode, 0);
        QVERIFY(!QFileInfo::exists(chunksOf(web)));
        // Four semicolons make five fields: the id is gone from the lines as well.
        for (const QByteArray &line : TestFiles::read(listOf(web)).split('\n'))
            QVERIFY2(line.isEmpty() || line.count(';') == 4, line.constData());
    }

    // Staged, the live packs and indexes still used are linked, the live root stays as it is.
    void stagingLinksTheLivePacks()
    {
        const QString web = dir.filePath("www");
        const QString stage = dir.filePath("next");
        QVERIFY(run({"--chunks", client(), web, "10"}).exitCode == 0);
        const QStringList live = filesIn(chunksOf(web));
        QMap<QString, QByteArray> liveBytes;
        // Taken before staging. A linked file shares its bytes with the live one, so writing to
        // the staged name would change what is being served; the comparison below would show it.
        for (const QString &name : live)
            liveBytes.insert(name, md5Hex(TestFiles::read(chunksOf(web) + '/' + name)));

        put(client() + "/alpha.txt", "alpha, revised\n");
        const Run result = run({"--chunks", "--stage", stage, client(), web, "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        checkChunks(stage);
        if (QTest::currentTestFailed())
            return;
        // Staging neither adds to the live chunk folder nor removes from it, although the old
        // index of alpha.txt is no longer needed by the new list.
        QCOMPARE(filesIn(chunksOf(web)), live);
        int linked = 0;
        for (const QString &name : filesIn(chunksOf(stage))) {
            if (live.contains(name)) {
                // Equal names already promise equal content; this asks for the very same file, not
                // a copy.
                QVERIFY2(sameFile(chunksOf(web) + '/' + name, chunksOf(stage) + '/' + name), qPrintable(name));
                QCOMPARE(md5Hex(TestFiles::read(chunksOf(web) + '/' + name)), liveBytes.value(name));
                ++linked;
            }
        }
        // All but the index of alpha.txt and the pack of its new chunk.
        QCOMPARE(linked, filesIn(chunksOf(stage)).size() - 2);
        // The stage has to pass verify by itself, linked files included.
        const Run verified = run({"verify", stage, "10"});
        QVERIFY2(verified.exitCode == 0, verified.err.constData());
    }

    void verifyChecksTheChunks_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("expected");
        // `expected` is a regular expression for verify's error output. %1 stands for the name of
        // a pack of data/unique.pak and %2 for the id of its index; both are known only after
        // publishing, so the test fills them in. The pattern of "nothing" stays empty because that
        // row returns before any matching.
        const struct {
            const char *damage;
            const char *expected;
        } cases[] = {
            {"nothing", ""},
            {"damaged pack", "10_bz\\.chunks/%1\\.pack: the chunk at offset \\d+ does not hash to what the index says"},
            {"missing pack", "10_bz\\.chunks/%1\\.pack: missing"},
            {"damaged index body", "10_bz\\.chunks/%2\\.idx: segment 1 of \\d+: body does not match its hash"},
            {"damaged index head", "10_bz\\.chunks/%2\\.idx: its head hashes to [0-9a-f]{64}, the list names it"},
            {"missing index", "10_bz\\.chunks/%2\\.idx: missing"},
            {"sixth field not an id", "10_bz\\.list: line 1 \\(alpha\\.txt\\): the chunk index id is not 64 lower-case"},
        };
        for (const auto &c : cases) {
            // Each damage is tried twice. The end of the row's name is what tells the test whether
            // verify gets the folder or a server's URL.
            QTest::newRow(qPrintable(QString(c.damage) + ", folder")) << c.damage << c.expected;
            QTest::newRow(qPrintable(QString(c.damage) + ", HTTP")) << c.damage << c.expected;
        }
    }

    // Publishes and confirms that the chunks are in order, damages one thing, then runs verify on
    // the folder or over HTTP. Damage must give exit code 1 and the row's message.
    void verifyChecksTheChunks()
    {
        QFETCH(QString, damage);
        QFETCH(QString, expected);
        const QString web = dir.filePath("www");
        QVERIFY(run({"--chunks", client(), web, "10"}).exitCode == 0);
        QMap<QString, Rebuilt> reads;
        checkChunks(web, &reads);
        if (QTest::currentTestFailed())
            return;
        const Rebuilt &unique = reads["data/unique.pak"];
        const QString pack = QString::fromLatin1(ChunkHasher::toHex(unique.head.packs.first()));
        // The index's file name without its suffix: the id is 64 hex digits.
        const QString index = unique.files.first().left(64);
        const QString packPath = chunksOf(web) + '/' + pack + ChunkIndex::packSuffix;
        const QString indexPath = chunksOf(web) + '/' + index + ChunkIndex::indexSuffix;
        const auto flip = [](const QString &path, qint64 at) {
            QByteArray bytes = TestFiles::read(path);
            // XOR with 0x20 turns over a single bit, so the byte is sure to differ while the file
            // keeps its length.
            bytes[int(at)] = char(bytes[int(at)] ^ 0x20);
            put(path, bytes);
        };
        if (damage == "damaged pack") {
            // Inside a frame of noise, which zstd stores as it is: it decodes, to other bytes.
            flip(packPath, qint64(unique.chunks[2].packOffset + unique.chunks[2].packedLength / 2));
        } else if (damage == "missing pack") {
            QVERIFY(QFile::remove(packPath));
        } else if (damage == "damaged index body") {
            // The bodies follow the head, so this falls into the first one, which the message
            // counts as segment 1.
            flip(indexPath, unique.head.headBytes + 3);
        } else if (damage == "damaged index head") {
            // Behind the fixed part, which stays whole: the length of the head can still be told,
            // and it is the hash that no longer fits.
            flip(indexPath, ChunkIndex::fixedHeadBytes + 3);
        } else if (damage == "missing index") {
            QVERIFY(QFile::remove(indexPath));
        } else if (damage == "sixth field not an id") {
            QByteArray list = TestFiles::read(listOf(web));
            list.insert(list.indexOf('\n'), 'X');
            put(listOf(web), list);
            put(web + "/ov/pelmora/10_bz.hash", md5Hex(list));
        }
        // Declared out here so that the server outlives the block that creates it and still
        // answers while verify runs.
        std::unique_ptr<StaticWebServer> server;
        QString where = web;
        if (QString(QTest::currentDataTag()).endsWith("HTTP")) {
            server = std::make_unique<StaticWebServer>(web);
            QVERIFY(server->isRunning());
            where = server->url().toString();
        }
        const Run result = run({"verify", where, "10"});
        if (damage == "nothing") {
            QVERIFY2(result.exitCode == 0, result.err.constData());
            QVERIFY2(result.out.startsWith("10_bz: 7 files checked (7 also from chunks), 0 problems;"),
                     result.out.constData());
            return;
        }
        QCOMPARE(result.exitCode, 1);
        const QRegularExpression pattern(QString(expected).replace("%1", pack).replace("%2", index));
        QVERIFY2(pattern.match(QString::fromUtf8(result.err)).hasMatch(), result.err.constData());
        // With a bad pack, verify must also say which client file suffers. The rows that damage an
        // index and the one that damages the list are excused.
        if (damage != "sixth field not an id")
            QVERIFY2(result.err.contains(" cannot be had: data/unique.pak cannot be rebuilt") ||
                         damage.contains("index"),
                     result.err.constData());
    }

    // A file whose chunks go to and fro between six packs of six releases: verify reads
    // each run of neighbouring frames once, where holding a few whole packs read a pack
    // per chunk.
    void verifyReadsChunksInPackOrder()
    {
        const QString cycle = dir.filePath("cycle");
        const QString web = dir.filePath("www-cycle");
        const int releases = 6;
        QVector<QByteArray> firsts, seconds;
        // Each round adds one file of new noise and publishes again, so each release adds one
        // pack; the count after the loop confirms it.
        for (int k = 0; k < releases; ++k) {
            const QByteArray piece = TestFiles::noise(400000, 100 + k);
            const auto *data = reinterpret_cast<const unsigned char *>(piece.constData());
            // Uses the chunker itself to find the piece's first two chunks. A last chunk ends
            // where the data ends and not where the content calls for a cut, so it could be cut
            // differently inside mixed.bin.
            const qint64 first = ContentChunker::cut(data, piece.size());
            const qint64 second = ContentChunker::cut(data + first, piece.size() - first);
            QVERIFY(first + second < piece.size()); // neither is the piece's last chunk
            firsts << piece.left(int(first));
            seconds << piece.mid(int(first), int(second));
            put(cycle + QStringLiteral("/piece%1.bin").arg(k), piece);
            const Run published = run({"--chunks", cycle, web, "10"});
            QVERIFY2(published.exitCode == 0, published.err.constData());
        }
        QCOMPARE(filesIn(chunksOf(web)).filter(ChunkIndex::packSuffix).size(), releases);
        // Six first chunks, then six second ones, so in file order the packs go 1 to 6 and again 1
        // to 6.
        put(cycle + "/mixed.bin", firsts.toList().join() + seconds.toList().join());
        const Run published = run({"--chunks", cycle, web, "10"});
        QVERIFY2(published.exitCode == 0, published.err.constData());
        // Confirms the setup: the cuts in mixed.bin fall as they did in the pieces, and its chunks
        // all come from the six packs.
        QVERIFY2(published.out.contains(" 0 chunks packed"), published.out.constData());

        StaticWebServer server(web);
        QVERIFY(server.isRunning());
        const Run result = run({"verify", server.url().toString(), "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QVERIFY2(result.out.startsWith("10_bz: 7 files checked (7 also from chunks), 0 problems;"),
                 result.out.constData());
        // One read for each piece's pack, and one per pack for the mixed file.
        QCOMPARE(server.requestCount(ChunkIndex::packSuffix), 2 * releases);
    }

    // Each chunk is one frame at the level asked for; without one, ChunkCodec's default.
    void framesAreAtTheChunkLevel_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("level");
        QTest::newRow("default") << QStringList{"--chunks"} << int(ChunkCodec::defaultLevel);
        QTest::newRow("--chunk-level 1") << QStringList{"--chunks", "--chunk-level", "1"} << 1;
    }

    void framesAreAtTheChunkLevel()
    {
        QFETCH(QStringList, options);
        QFETCH(int, level);
        const QString web = dir.filePath("www");
        const Run result = run(options + QStringList{client(), web, "10"});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QMap<QString, Rebuilt> reads;
        checkChunks(web, &reads);
        if (QTest::currentTestFailed())
            return;
        // Repetitive text, because frames of noise would hardly show a difference between levels.
        const Rebuilt &text = reads["data/Карта мира.txt"];
        const ChunkIndex::Chunk &first = text.chunks.first();
        const QByteArray raw = text.content.left(int(first.rawLength));
        // files.at(0) is the index, so at(1) is the pack used first, the one that holds the first
        // chunk.
        const QByteArray frame = TestFiles::read(chunksOf(web) + '/' + text.files.at(1))
                                     .mid(int(first.packOffset), int(first.packedLength));
        ChunkCodec codec;
        // Encoding the same bytes at the same level must give the same frame, byte for byte, so
        // equality shows the level the tool used.
        QCOMPARE(frame, codec.encode(raw.constData(), raw.size(), level));
        // The levels compared give different frames for this text, so the check can fail.
        QVERIFY(codec.encode(raw.constData(), raw.size(), 1) != codec.encode(raw.constData(), raw.size(), 19));
    }

    void refusesABadChunkLevel_data()
    {
        QTest::addColumn<QStringList>("options");
        // 0 and 23 lie on either side of zstd's regular levels, 1 to 22. The last row gives a
        // level between them, but without the option it belongs to.
        QTest::newRow("0") << QStringList{"--chunks", "--chunk-level", "0"};
        QTest::newRow("23") << QStringList{"--chunks", "--chunk-level", "23"};
        QTest::newRow("without --chunks") << QStringList{"--chunk-level", "3"};
    }

    void refusesABadChunkLevel()
    {
        QFETCH(QStringList, options);
        const Run result = run(options + QStringList{client(), dir.filePath("www"), "10"});
        // Exit code 2 sets a refused command line apart from the 1 that verify gives for problems
        // found.
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains("--chunk-level"), result.err.constData());
        // The refusal has to come before anything is written, so not even the web folder may
        // exist.
        QVERIFY(!QFileInfo::exists(dir.filePath("www")));
    }
};

// Needs no widgets or images, so a QCoreApplication is enough and the tests run without a display.
QTEST_GUILESS_MAIN(TestPublishChunks)
#include "tst_publishchunks.moc"
