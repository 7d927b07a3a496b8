#include "updater/ChunkedBuild.h"

#include "core/AppInfo.h"
#include "core/ChunkCodec.h"
#include "platform/OwnFile.h"
#include "updater/CacheFileWriter.h"
#include "updater/FileCheck.h"
#include "updater/LocalChunks.h"
#include "updater/Md5Digest.h"
#include "updater/ParallelFor.h"
#include "updater/RangeFetch.h"
#include "updater/UnpackStream.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRunnable>
#include <QScopeGuard>
#include <QThread>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>
#include <vector>

namespace {

// GUI thread only: the builds admitted, those waiting, and the range answers' bytes
// held or under way for all of them.
std::vector<QPointer<ChunkedBuild>> &runningBuilds()
{
    static std::vector<QPointer<ChunkedBuild>> running;
    return running;
}
std::deque<QPointer<ChunkedBuild>> &waitingBuilds()
{
    static std::deque<QPointer<ChunkedBuild>> line;
    return line;
}
qint64 bytesAheadOfAll = 0;
int runningCount = 0;
int heavyRunningCount = 0;

QString text(const char *latin)
{
    return QString::fromLatin1(latin);
}

// The writers' pool: a writer decodes and hashes, which takes a core, and commits its
// copy, which waits for the disk to take the file's data; one thread more than cores
// keeps both cores busy through such waits (a fresh installation commits thousands of
// files). Made on first use on the GUI thread; it goes with the application object.
QThreadPool *writerPool()
{
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(std::max(1, QThread::idealThreadCount()) + 1);
    }
    return pool;
}

// Writing stops for a look at the rest of the work after this many bytes.
constexpr qint64 batchBytes = 8 * 1024 * 1024;
// What a writer checks before it hands it on to the MD5 and the file at once.
constexpr qint64 stageBytes = 256 * 1024;

} // namespace

struct ChunkedBuild::Group {
    quint32 pack = 0;
    quint64 start = 0;
    quint64 end = 0;
    QByteArray data;
    bool arrived = false;
    quint64 lastItem = 0; // serial of the last item that reads from it
};

struct ChunkedBuild::Item {
    quint64 serial = 0;
    quint32 rawLength = 0;
    // From a file here (not hashed again: it was when the file was cut, and should the
    // file have changed since, the rebuilt file's MD5 shows it)...
    quint32 source = 0;
    quint64 offset = 0;
    // ... or from a pack, checked against its hash.
    ChunkDigest hash{};
    std::shared_ptr<Group> group;
    quint64 packOffset = 0;
    quint32 packedLength = 0;
};

// The writing half, on the check pool, one batch at a time: reads or decodes each
// chunk, checks it, and appends it to the copy in update_cache.
struct ChunkedBuild::Writer {
    Writer(const QString &cachePath, const QString &keptPath, qint64 size, const QVector<QString> &sources,
           QThreadPool *helpers)
        : file(cachePath, UnpackStream::freeSpaceReserve, UnpackStream::spaceCheckInterval), keptPath(keptPath),
          sourcePaths(sources), helpers(helpers), size(size)
    {
        file.setExpectedSize(size);
    }

    ~Writer()
    {
        // The sources first: the kept file may be one, and Windows renames no open file.
        sources.clear();
        if (!committed && file.bytesWritten() >= minKeptBytes)
            file.keepAs(keptPath);
    }

    bool process(const std::vector<Item> &batch, QString *why)
    {
        // One batch of a build runs at a time, so the build's decoder and stage need no
        // lock. They are not thread_local: under mingw's threads, the destructors of pool
        // threads' thread_local objects ran at process exit and hung or crashed it. The
        // stage lives as long as the batch, so only the batches running, not every build
        // waiting for its answers, hold one; a small file needs no more than its size.
        stage = QByteArray(int(std::clamp<qint64>(size, 1, stageBytes + ContentChunker::maxSize)),
                           Qt::Uninitialized);
        const auto dropStage = qScopeGuard([this] { stage = QByteArray(); });
        qint64 staged = 0;
        for (const Item &item : batch) {
            if (written + staged + item.rawLength > size) {
                *why = text("the chunks make more than the file's size");
                return false;
            }
            if (staged + item.rawLength > stage.size() && !putStaged(&staged, why))
                return false;
            char *out = stage.data() + staged;
            if (item.group) {
                const Group &group = *item.group;
                const char *packed = group.data.constData() + (item.packOffset - group.start);
                if (!codec.decode(packed, item.packedLength, out, item.rawLength)) {
                    *why = text("a chunk does not decode");
                    return false;
                }
                if (ChunkHasher::of(out, item.rawLength) != item.hash) {
                    *why = text("a chunk does not match its hash");
                    return false;
                }
            } else {
                QFile *source = sourceFile(item.source);
                if (!source || !source->seek(qint64(item.offset)) ||
                    source->read(out, item.rawLength) != qint64(item.rawLength)) {
                    *why = text("a file here changed while it was read");
                    return false;
                }
                reused += item.rawLength;
            }
            staged += item.rawLength;
        }
        return putStaged(&staged, why);
    }

    // Checked chunks go to the MD5 and to the file side by side: for a big file rebuilt
    // mostly from the installed copy these two are nearly all of the work.
    bool putStaged(qint64 *staged, QString *why)
    {
        const QByteArray bytes = QByteArray::fromRawData(stage.constData(), int(*staged));
        ParallelFor::run(helpers, 1, 2, [&](int job) {
            if (job == 0)
                md5.addData(bytes.constData(), bytes.size());
            else
                file.write(bytes);
        });
        written += *staged;
        *staged = 0;
        if (file.openFailed() || file.writeFailed()) {
            *why = text(file.diskFull() ? "the disk is full" : "update_cache cannot be written");
            return false;
        }
        return true;
    }

    bool finish(const QByteArray &fileHash, QString *why)
    {
        if (written != size || md5.result() != fileHash) {
            *why = text("the chunks do not make the listed file");
            return false;
        }
        if (!file.commit()) {
            *why = text("update_cache cannot be written");
            return false;
        }
        committed = true;
        return true; // the file object removes what an earlier build kept
    }

    QFile *sourceFile(quint32 index)
    {
        if (index >= quint32(sourcePaths.size()))
            return nullptr;
        while (sources.size() <= size_t(index))
            sources.emplace_back();
        if (!sources[index]) {
            auto file = std::make_unique<QFile>();
            const int descriptor = OwnFile::openForReading(sourcePaths.at(int(index)), true);
            if (descriptor < 0 || !file->open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
                return nullptr;
            sources[index] = std::move(file);
        }
        return sources[index].get();
    }

    CacheFileWriter file;
    ChunkCodec codec;
    QByteArray stage;
    const QString keptPath;
    bool committed = false;
    Md5Digest md5;
    QVector<QString> sourcePaths;
    std::vector<std::unique_ptr<QFile>> sources;
    QThreadPool *const helpers;
    const qint64 size;
    qint64 written = 0;
    qint64 reused = 0;
};

ChunkedBuild::ChunkedBuild(const Target &target, QObject *parent)
    : QObject(parent), target(target), alive(std::make_shared<std::atomic<bool>>(true))
{
}

ChunkedBuild::~ChunkedBuild()
{
    *alive = false;
    leave();
}

void ChunkedBuild::start()
{
    // A build with files here to cut holds a map of their chunks as well.
    installedThere = !target.installedPath.isEmpty() && QFileInfo::exists(target.installedPath);
    keptThere = QFileInfo::exists(target.keptPath);
    heavy = installedThere || keptThere;
    waiting = true;
    waitingBuilds().push_back(this);
    admitNext();
}

bool ChunkedBuild::fits() const
{
    return runningCount < maxBuilds && (!heavy || heavyRunningCount < maxHeavyBuilds);
}

void ChunkedBuild::leave()
{
    releaseBytesAhead(bytesAhead);
    if (!admitted)
        return;
    admitted = false;
    --runningCount;
    heavyRunningCount -= heavy;
    auto &running = runningBuilds();
    running.erase(std::remove(running.begin(), running.end(), QPointer<ChunkedBuild>(this)), running.end());
    QMetaObject::invokeMethod(QCoreApplication::instance(), &ChunkedBuild::admitNext, Qt::QueuedConnection);
}

void ChunkedBuild::admitNext()
{
    // In order, but a build that waits for a place only heavy ones take does not hold
    // up the light ones behind it.
    auto &line = waitingBuilds();
    auto &running = runningBuilds();
    for (auto it = line.begin(); it != line.end() && runningCount < maxBuilds;) {
        const QPointer<ChunkedBuild> next = *it;
        if (!next || next->done) {
            it = line.erase(it);
            continue;
        }
        if (!next->fits()) {
            ++it;
            continue;
        }
        it = line.erase(it);
        next->waiting = false;
        next->admitted = true;
        ++runningCount;
        heavyRunningCount += next->heavy;
        running.push_back(next);
        next->begin();
    }
}

void ChunkedBuild::releaseBytesAhead(qint64 bytes)
{
    if (bytes <= 0)
        return;
    bytesAhead -= bytes;
    bytesAheadOfAll -= bytes;
    // Builds that waited for room may ask now.
    for (const QPointer<ChunkedBuild> &build : runningBuilds()) {
        if (build && build != this)
            QMetaObject::invokeMethod(build, &ChunkedBuild::requestGroups, Qt::QueuedConnection);
    }
}

qint64 ChunkedBuild::bytesToFetch() const
{
    // Until the plan is made, the rest of the file is guessed at its stream's size.
    if (!headRead || head.fileSize == 0)
        return qMax(fetched, target.packedSize);
    const double left = double(head.fileSize - quint64(plannedRaw)) / double(head.fileSize);
    return qMax(fetched, indexFetched + planned + qint64(left * double(target.packedSize)));
}

void ChunkedBuild::begin()
{
    requestIndex(0, firstIndexRead);
    const bool installed = installedThere;
    const bool kept = keptThere;
    if (!installed && !kept) {
        local = std::make_shared<LocalChunks>();
        localRead = true;
        return;
    }
    QThreadPool *pool = FileCheck::pool();
    QThreadPool *helpers = writerPool(); // idle until the chunks are known
    const QPointer<ChunkedBuild> self(this);
    pool->start(QRunnable::create([pool, helpers, self, alive = alive, installed, kept, target = target] {
        if (!*alive)
            return;
        // What could be read counts, even if not all.
        auto chunks = std::make_shared<LocalChunks>(helpers);
        if (kept)
            chunks->addFile(target.keptPath, false, *alive);
        if (installed)
            chunks->addFile(target.installedPath, true, *alive);
        chunks->finish();
        QMetaObject::invokeMethod(
            pool,
            [self, chunks] {
                if (self)
                    self->localDone(chunks);
            },
            Qt::QueuedConnection);
    }));
}

void ChunkedBuild::localDone(std::shared_ptr<LocalChunks> chunks)
{
    if (done)
        return;
    local = std::move(chunks);
    localRead = true;
    plan();
}

RangeFetch *ChunkedBuild::rangeFetch(const QString &url, qint64 from, qint64 length, bool upToEnd)
{
    fetches.removeAll(QPointer<RangeFetch>());
    auto *fetch = new RangeFetch(url, from, length, upToEnd, target.timeoutMs, this);
    fetches.append(fetch);
    return fetch;
}

void ChunkedBuild::requestIndex(qint64 from, qint64 length)
{
    // The first read does not know the index's size: a whole small index, or the first
    // bytes of a larger one, say which.
    RangeFetch *fetch = rangeFetch(target.indexUrl, from, length, from == 0);
    connect(fetch, &RangeFetch::finished, this, [this, fetch](bool ok) { indexArrived(fetch, ok); });
    fetch->start();
}

void ChunkedBuild::indexArrived(RangeFetch *fetch, bool ok)
{
    fetch->deleteLater();
    if (done)
        return;
    if (!ok)
        return fail(QStringLiteral("the index did not come (%1, %2)").arg(fetch->status()).arg(fetch->what()));
    if (indexStart.isEmpty())
        indexSize = fetch->resourceSize();
    const QByteArray &part = fetch->data();
    indexStart += part;
    fetched += part.size();
    indexFetched += part.size();

    QString why;
    const qint64 headSize = ChunkIndex::headSize(indexStart, &why);
    if (headSize < 0)
        return fail(QStringLiteral("the index is unusable: %1").arg(why));
    if (indexStart.size() < headSize)
        return requestIndex(indexStart.size(), headSize - indexStart.size());
    const QByteArray headBytes = indexStart.left(int(headSize));
    if (ChunkHasher::of(headBytes) != target.indexId)
        return fail(text("the index is not the one the list names"));
    if (!ChunkIndex::readHead(headBytes, &head, &why))
        return fail(QStringLiteral("the index is unusable: %1").arg(why));
    if (qint64(head.fileSize) != target.size || head.indexBytes != indexSize)
        return fail(text("the index does not fit the list"));
    headRead = true;
    plan();
}

void ChunkedBuild::plan()
{
    if (done || !headRead || !localRead)
        return;
    while (int(items.size()) < maxPlannedChunks && nextSegment < head.segments.size()) {
        const ChunkIndex::Segment &segment = head.segments.at(nextSegment);
        if (!bodies.empty()) {
            planSegment(nextSegment, bodies.front());
            bodies.pop_front();
            continue;
        }
        if (bodiesWanted >= 0)
            break; // its body is on the way
        QVector<LocalChunks::Chunk> whole;
        if (local->findSegment(segment.contentHash, &whole)) {
            for (int i = 0; i < whole.size(); ++i) {
                Item item;
                item.serial = ++serials;
                item.rawLength = whole.at(i).length;
                item.source = whole.at(i).source;
                item.offset = whole.at(i).offset;
                items.push_back(item);
            }
            plannedChunks += whole.size();
            plannedRaw += qint64(segment.rawBytes);
            ++nextSegment;
            continue;
        }
        const qint64 bodyBytes = qint64(segment.chunkCount) * ChunkIndex::chunkEntryBytes;
        if (segment.bodyOffset + bodyBytes <= indexStart.size()) {
            QVector<ChunkIndex::Chunk> chunks;
            QString why;
            if (!ChunkIndex::readBody(indexStart.mid(int(segment.bodyOffset), int(bodyBytes)), head, nextSegment,
                                      &chunks, &why))
                return fail(QStringLiteral("the index is unusable: %1").arg(why));
            planSegment(nextSegment, chunks);
            continue;
        }
        // The bodies of this and the following segments not found here, in one read.
        int count = 1;
        qint64 length = bodyBytes;
        QVector<LocalChunks::Chunk> ignored;
        while (nextSegment + count < head.segments.size()) {
            const ChunkIndex::Segment &next = head.segments.at(nextSegment + count);
            const qint64 nextBytes = qint64(next.chunkCount) * ChunkIndex::chunkEntryBytes;
            if (length + nextBytes > maxBodyRead || local->findSegment(next.contentHash, &ignored))
                break;
            length += nextBytes;
            ++count;
        }
        bodiesWanted = nextSegment;
        const int first = nextSegment;
        const qint64 from = segment.bodyOffset;
        RangeFetch *fetch = rangeFetch(target.indexUrl, from, length, false);
        connect(fetch, &RangeFetch::finished, this,
                [this, fetch, first, count](bool ok) { bodiesArrived(fetch, ok, first, count); });
        fetch->start();
        break;
    }
    // What is planned can be asked for now; a later chunk of the same pack waits for the
    // next group.
    if (openGroup) {
        groups.push_back(openGroup);
        planned += qint64(openGroup->end - openGroup->start);
        openGroup.reset();
    }
    requestGroups();
    pump();
}

void ChunkedBuild::bodiesArrived(RangeFetch *fetch, bool ok, int first, int count)
{
    fetch->deleteLater();
    if (done)
        return;
    if (!ok)
        return fail(QStringLiteral("the index did not come (%1, %2)").arg(fetch->status()).arg(fetch->what()));
    const QByteArray &bytes = fetch->data();
    fetched += bytes.size();
    indexFetched += bytes.size();
    qint64 at = 0;
    for (int segment = first; segment < first + count; ++segment) {
        const qint64 bodyBytes = qint64(head.segments.at(segment).chunkCount) * ChunkIndex::chunkEntryBytes;
        QVector<ChunkIndex::Chunk> chunks;
        QString why;
        if (!ChunkIndex::readBody(bytes.mid(int(at), int(bodyBytes)), head, segment, &chunks, &why))
            return fail(QStringLiteral("the index is unusable: %1").arg(why));
        bodies.push_back(std::move(chunks));
        at += bodyBytes;
    }
    bodiesWanted = -1;
    plan();
}

void ChunkedBuild::planSegment(int segment, const QVector<ChunkIndex::Chunk> &chunks)
{
    for (const ChunkIndex::Chunk &chunk : chunks) {
        Item item;
        item.serial = ++serials;
        item.rawLength = chunk.rawLength;
        if (const LocalChunks::Chunk *found = local->find(chunk.hash, chunk.rawLength)) {
            item.source = found->source;
            item.offset = found->offset;
        } else {
            // A chunk within or overlapping the open group's bytes (an index may name the
            // same pack bytes for several chunks) joins it as well as one just after it.
            const quint64 chunkEnd = chunk.packOffset + chunk.packedLength;
            const bool joins = openGroup && openGroup->pack == chunk.pack && chunk.packOffset >= openGroup->start &&
                               chunk.packOffset <= openGroup->end + quint64(maxGapBytes) &&
                               std::max(chunkEnd, openGroup->end) - openGroup->start <= quint64(maxGroupBytes);
            if (!joins) {
                if (openGroup) {
                    groups.push_back(openGroup);
                    planned += qint64(openGroup->end - openGroup->start);
                }
                openGroup = std::make_shared<Group>();
                openGroup->pack = chunk.pack;
                openGroup->start = chunk.packOffset;
                openGroup->end = chunkEnd;
            }
            openGroup->end = std::max(openGroup->end, chunkEnd);
            openGroup->lastItem = item.serial;
            item.hash = chunk.hash;
            item.group = openGroup;
            item.packOffset = chunk.packOffset;
            item.packedLength = chunk.packedLength;
        }
        items.push_back(item);
        ++plannedChunks;
    }
    plannedRaw += qint64(head.segments.at(segment).rawBytes);
    ++nextSegment;
}

void ChunkedBuild::requestGroups()
{
    while (!done && admitted && groupsAhead < maxGroupsAhead && !groups.empty()) {
        const std::shared_ptr<Group> group = groups.front();
        const qint64 size = qint64(group->end - group->start);
        // Every build may always have one answer under way, so none waits for ever.
        if (groupsAhead > 0 && bytesAheadOfAll + size > maxBytesAhead)
            break;
        groups.pop_front();
        ++groupsAhead;
        bytesAhead += size;
        bytesAheadOfAll += size;
        const QString url = target.packUrlBase + QString::fromLatin1(ChunkHasher::toHex(head.packs.at(int(group->pack)))) +
                            QLatin1String(ChunkIndex::packSuffix);
        RangeFetch *fetch = rangeFetch(url, qint64(group->start), qint64(group->end - group->start), false);
        connect(fetch, &RangeFetch::finished, this, [this, fetch, group](bool ok) { groupArrived(fetch, ok, group); });
        fetch->start();
    }
}

void ChunkedBuild::groupArrived(RangeFetch *fetch, bool ok, const std::shared_ptr<Group> &group)
{
    fetch->deleteLater();
    if (done)
        return;
    if (!ok)
        return fail(QStringLiteral("a pack did not answer with its chunks (%1, %2)").arg(fetch->status()).arg(fetch->what()));
    group->data = fetch->data();
    group->arrived = true;
    fetched += group->data.size();
    pump();
}

void ChunkedBuild::pump()
{
    if (done || writing || !headRead || !localRead)
        return;
    auto batch = std::make_shared<std::vector<Item>>();
    qint64 bytes = 0;
    while (!items.empty() && bytes < batchBytes) {
        const Item &item = items.front();
        if (item.group && !item.group->arrived)
            break;
        bytes += item.rawLength;
        batch->push_back(std::move(items.front()));
        items.pop_front();
    }
    const bool last = items.empty() && groups.empty() && !openGroup && nextSegment == head.segments.size();
    if (batch->empty() && !last)
        return; // waiting for an answer
    if (!writer)
        writer = std::make_shared<Writer>(target.cachePath, target.keptPath, target.size, local->sources(), writerPool());
    writing = true;
    QThreadPool *pool = writerPool();
    const QPointer<ChunkedBuild> self(this);
    pool->start(QRunnable::create([pool, self, alive = alive, writer = writer, batch, last, hash = target.fileHash] {
        if (!*alive)
            return;
        QString why;
        bool ok = writer->process(*batch, &why);
        if (ok && last)
            ok = writer->finish(hash, &why);
        // Which groups are used up, for the next requests.
        int groupsDone = 0;
        qint64 groupBytesDone = 0;
        for (const Item &item : *batch) {
            if (item.group && item.group->lastItem == item.serial) {
                ++groupsDone;
                groupBytesDone += qint64(item.group->end - item.group->start);
            }
        }
        batch->clear(); // the answers' bytes go here, on the pool
        QMetaObject::invokeMethod(
            pool,
            [self, ok, why, last, groupsDone, groupBytesDone, reused = writer->reused] {
                if (!self)
                    return;
                self->groupsAhead -= groupsDone;
                self->releaseBytesAhead(groupBytesDone);
                self->reused = reused;
                if (!ok)
                    return self->fail(why);
                self->writing = false;
                if (last)
                    return self->succeed();
                self->plan();
            },
            Qt::QueuedConnection);
    }));
}

void ChunkedBuild::fail(const QString &why)
{
    if (done)
        return;
    done = true;
    // Not deleted here: the fetch whose answer brought the failure is still in its
    // signal. Deleted later, each ends its request quietly at once.
    for (const QPointer<RangeFetch> &fetch : qAsConst(fetches)) {
        if (fetch)
            fetch->deleteLater();
    }
    fetches.clear();
    items.clear();
    groups.clear();
    openGroup.reset();
    writer.reset(); // a batch still running drops the copy when it ends
    leave();
    emit finished(false, why);
}

void ChunkedBuild::succeed()
{
    done = true;
    writer.reset();
    leave();
    emit finished(true, QString());
}
