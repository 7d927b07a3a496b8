#include "updater/ChunkedBuild.h"

#include "updater/ChunkWriter.h"
#include "updater/FileCheck.h"
#include "updater/LocalChunks.h"
#include "updater/RangeFetch.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRunnable>
#include <QThreadPool>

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

// Writing stops for a look at the rest of the work after this many bytes.
constexpr qint64 batchBytes = 8 * 1024 * 1024;

} // namespace

ChunkedBuild::ChunkedBuild(const Target &target, QObject *parent)
    : QObject(parent), target(target), alive(std::make_shared<std::atomic<bool>>(true)),
      chunkPlan(maxGroupBytes, maxGapBytes)
{
}

ChunkedBuild::~ChunkedBuild()
{
    *alive = false;
    leave();
}

void ChunkedBuild::queue()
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
        next->beginWork();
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
    const double left = double(head.fileSize - quint64(chunkPlan.rawBytes())) / double(head.fileSize);
    return qMax(fetched, indexFetched + chunkPlan.packedBytes() + qint64(left * double(target.packedSize)));
}

void ChunkedBuild::beginWork()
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
    QThreadPool *helpers = ChunkWriter::pool(); // idle until the chunks are known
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
    while (chunkPlan.pending() < maxPlannedChunks && nextSegment < head.segments.size()) {
        const ChunkIndex::Segment &segment = head.segments.at(nextSegment);
        if (!bodies.empty()) {
            chunkPlan.addListed(bodies.front(), segment.rawBytes, *local);
            ++nextSegment;
            bodies.pop_front();
            continue;
        }
        if (bodiesWanted >= 0)
            break; // its body is on the way
        QVector<LocalChunks::Chunk> whole;
        if (local->findSegment(segment.contentHash, &whole)) {
            chunkPlan.addFound(whole, segment.rawBytes);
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
            chunkPlan.addListed(chunks, segment.rawBytes, *local);
            ++nextSegment;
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
    chunkPlan.closeGroup();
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

void ChunkedBuild::requestGroups()
{
    while (!done && admitted && groupsAhead < maxGroupsAhead && chunkPlan.nextGroup()) {
        const std::shared_ptr<ChunkPlan::Group> group = chunkPlan.nextGroup();
        const qint64 size = qint64(group->end - group->start);
        // A build with nothing under way may pass the budget by its one answer, so that
        // none waits long behind the others; all of them together by no more than the
        // budget again, however many builds run.
        const qint64 bound = groupsAhead > 0 ? maxBytesAhead : 2 * maxBytesAhead;
        if (bytesAheadOfAll + size > bound)
            break;
        chunkPlan.takeGroup();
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

void ChunkedBuild::groupArrived(RangeFetch *fetch, bool ok, const std::shared_ptr<ChunkPlan::Group> &group)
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
    auto batch = std::make_shared<std::vector<ChunkPlan::Item>>(chunkPlan.takeBatch(batchBytes));
    const bool last = chunkPlan.empty() && nextSegment == head.segments.size();
    if (batch->empty() && !last)
        return; // waiting for an answer
    if (!writer)
        writer = std::make_shared<ChunkWriter>(target.cachePath, target.keptPath, minKeptBytes, target.size,
                                               local->sources(), ChunkWriter::pool());
    writing = true;
    QThreadPool *pool = ChunkWriter::pool();
    const QPointer<ChunkedBuild> self(this);
    pool->start(QRunnable::create([pool, self, alive = alive, writer = writer, batch, last, hash = target.fileHash] {
        if (!*alive)
            return;
        QString why;
        bool ok = writer->write(*batch, &why);
        if (ok && last)
            ok = writer->finish(hash, &why);
        // Which groups are used up, for the next requests.
        int groupsDone = 0;
        qint64 groupBytesDone = 0;
        ChunkPlan::groupsEndingIn(*batch, &groupsDone, &groupBytesDone);
        batch->clear(); // the answers' bytes go here, on the pool
        QMetaObject::invokeMethod(
            pool,
            [self, ok, why, last, groupsDone, groupBytesDone, reused = writer->bytesReused()] {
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
    chunkPlan.clear();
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
