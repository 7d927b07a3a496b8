/*
 * Decides for each chunk whether an already packed copy can be named or a new one must be written,
 * then builds the indexes that point at the result. learnServed() fills the chunk map first; after
 * that findPacked() claims an unknown hash with a pending entry, which pack() or release()
 * settles. Until finishPacks() has run, a new pack is known only by its slot in `packs`, and
 * indexOf() needs the ids that this gives. The marks indexOf() leaves then steer linkServedPacks()
 * and removeUnnamed(). While jobs run, one mutex guards the shared tables and counters, and
 * decoding and writing happen outside it.
 */
#include "ChunkStore.h"

#include "PackWriter.h"
#include "ServedList.h"

#include "core/ChunkCodec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSaveFile>

#include <filesystem>
#include <system_error>

namespace {

std::filesystem::path fsPath(const QString &path)
{
    // toStdString() gives UTF-8, and u8path() reads it as UTF-8 whatever the platform's own narrow
    // encoding is.
    return std::filesystem::u8path(path.toStdString());
}

// A plain file, not a link: a served name that is a link could lead anywhere.
bool plainFile(const QString &path)
{
    // isFile() follows links, so alone it would accept a link to a file.
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink();
}

// The whole of a plain file of at most `maxBytes`; false otherwise.
bool readAtMost(const QString &path, qint64 maxBytes, QByteArray *bytes)
{
    QFile file(path);
    if (!plainFile(path) || !file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.read(maxBytes + 1);
    // One byte more than allowed was asked for: with a bound of 10, a file of 10 bytes passes, and
    // a longer one yields 11 and is refused.
    return bytes->size() <= maxBytes;
}

} // namespace

ChunkStore::ChunkStore(const QString &liveFolder, const QString &folder) : liveFolder(liveFolder), folder(folder) {}

// Defined here because unique_ptr needs the complete PackWriter to destroy it, and the header only
// declares that class.
ChunkStore::~ChunkStore() = default;

QString ChunkStore::packPath(const QString &in, const ChunkDigest &id) const
{
    return in + '/' + QString::fromLatin1(ChunkHasher::toHex(id)) + ChunkIndex::packSuffix;
}

QString ChunkStore::indexPath(const QString &in, const ChunkDigest &id) const
{
    return in + '/' + QString::fromLatin1(ChunkHasher::toHex(id)) + ChunkIndex::indexSuffix;
}

bool ChunkStore::prepare(QString *error)
{
    const QFileInfo info(folder);
    // exists() is false for a link whose target is gone, so links are asked for separately.
    if ((info.exists() || info.isSymLink()) && (!info.isDir() || info.isSymLink())) {
        *error = QStringLiteral("%1: in the way of the chunk folder").arg(folder);
        return false;
    }
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("%1: cannot create the folder").arg(folder);
        return false;
    }
    return true;
}

void ChunkStore::learnServed(const ServedList &list, QStringList &notes)
{
    // Several list entries may carry the same index id; it is learned once, so the counts below
    // are not inflated by repeats.
    QSet<QByteArray> seen;
    int unusable = 0;
    int packless = 0;
    QString first;
    for (const ServedEntry &entry : list.entries()) {
        if (entry.indexId.isEmpty() || seen.contains(entry.indexId))
            continue;
        seen.insert(entry.indexId);
        const ChunkDigest id = ChunkHasher::fromBytes(entry.indexId.constData());
        QString why;
        if (!learnIndex(id, &why, &packless)) {
            // Only the first reason is kept, as the example in the note.
            if (unusable++ == 0)
                first = QStringLiteral("%1: %2").arg(indexPath(liveFolder, id), why);
        }
    }
    if (unusable > 0)
        notes << QStringLiteral("%1 served chunk indexes cannot be used, their chunks are packed anew (first: %2)")
                     .arg(unusable)
                     .arg(first);
    if (packless > 0)
        notes << QStringLiteral("%1 served chunks lie in packs that are not served, they are packed anew")
                     .arg(packless);
}

// Takes an index in whole or not at all: a false return leaves `packs` and `chunks` as they were.
// What it takes in is still only a claim about the packs, which findPacked() tests chunk by chunk
// on first use.
bool ChunkStore::learnIndex(const ChunkDigest &id, QString *why, int *packless)
{
    QByteArray bytes;
    if (!readAtMost(indexPath(liveFolder, id), maxIndexBytes, &bytes)) {
        *why = QStringLiteral("missing, not a plain file, or larger than %1 bytes").arg(maxIndexBytes);
        return false;
    }
    const qint64 headBytes = ChunkIndex::headSize(bytes.left(ChunkIndex::fixedHeadBytes), why);
    ChunkIndex::Head head;
    if (headBytes < 0 || headBytes > bytes.size() || !ChunkIndex::readHead(bytes.left(int(headBytes)), &head, why))
        return false;
    // The name is the hash of the head alone; what follows the head is left to the size comparison
    // and readBody().
    if (ChunkHasher::of(bytes.constData(), std::size_t(headBytes)) != id) {
        *why = QStringLiteral("its head does not hash to its name");
        return false;
    }
    if (head.indexBytes != bytes.size()) {
        *why = QStringLiteral("%1 bytes, its head says %2").arg(bytes.size()).arg(head.indexBytes);
        return false;
    }
    QVector<QVector<ChunkIndex::Chunk>> bodies(head.segments.size());
    for (int i = 0; i < head.segments.size(); ++i) {
        const ChunkIndex::Segment &segment = head.segments.at(i);
        if (!ChunkIndex::readBody(bytes.mid(int(segment.bodyOffset), int(segment.chunkCount) * ChunkIndex::chunkEntryBytes),
                                  head, i, &bodies[i], why))
            return false;
    }
    // Only now that the whole index holds are its chunks taken in.
    QVector<int> packSlots;
    // Maps the index's own pack numbers to slots of this store, with -1 for a pack that is not
    // served. If its first pack already has slot 4 and its second is missing, this becomes {4,
    // -1}.
    packSlots.reserve(head.packs.size());
    for (const ChunkDigest &packId : qAsConst(head.packs)) {
        int slot = -1;
        for (int i = 0; i < packs.size() && slot < 0; ++i)
            if (packs.at(i).served && packs.at(i).id == packId)
                slot = i;
        if (slot < 0 && plainFile(packPath(liveFolder, packId))) {
            slot = packs.size();
            Pack pack;
            pack.id = packId;
            pack.known = true;
            pack.served = true;
            packs.append(pack);
        }
        packSlots.append(slot);
    }
    for (const QVector<ChunkIndex::Chunk> &body : qAsConst(bodies)) {
        for (const ChunkIndex::Chunk &chunk : body) {
            const int slot = packSlots.at(int(chunk.pack));
            if (slot < 0) {
                // Counts mentions, not distinct chunks: one that turns up in two indexes is
                // counted twice.
                ++*packless;
                continue;
            }
            Entry entry;
            entry.pack = slot;
            entry.offset = chunk.packOffset;
            entry.packedLength = chunk.packedLength;
            entry.rawLength = chunk.rawLength;
            // emplace() leaves an existing entry alone, so the first place learned for a hash
            // wins. `checked` stays false, which makes findPacked() read the frame back.
            chunks.emplace(chunk.hash, entry);
        }
    }
    return true;
}

// Reads the frame and tests it without the mutex, so it works on a copy of the entry. The order of
// the conditions matters: a short read ends before decoding, and `raw` is uninitialized until
// decode() has succeeded.
bool ChunkStore::checkServed(const QString &packFile, const Entry &entry, const ChunkDigest &hash, ChunkCodec &codec)
{
    QFile file(packFile);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(qint64(entry.offset)))
        return false;
    const QByteArray frame = file.read(entry.packedLength);
    QByteArray raw(int(entry.rawLength), Qt::Uninitialized);
    return frame.size() == int(entry.packedLength) &&
           codec.decode(frame.constData(), frame.size(), raw.data(), raw.size()) && ChunkHasher::of(raw) == hash;
}

// `pack` is set to the slot in this store; indexOf() later turns it into a number within the
// file's index.
void ChunkStore::place(const Entry &entry, const ChunkDigest &hash, ChunkIndex::Chunk *chunk)
{
    chunk->hash = hash;
    chunk->rawLength = entry.rawLength;
    chunk->packedLength = entry.packedLength;
    chunk->pack = quint32(entry.pack);
    chunk->packOffset = entry.offset;
}

bool ChunkStore::findPacked(const ChunkDigest &hash, quint32 rawLength, ChunkCodec &codec, ChunkIndex::Chunk *chunk)
{
    Entry claimed;
    claimed.pending = true;
    QMutexLocker lock(&mutex);
    // Each pass looks the hash up afresh: after a wait the entry may be settled, gone, or claimed
    // by yet another job.
    for (;;) {
        auto found = chunks.find(hash);
        if (found == chunks.end()) {
            chunks.emplace(hash, claimed);
            return false;
        }
        if (found->second.pending) {
            settled.wait(&mutex);
            continue;
        }
        // The claim replaces the entry, so the place known so far is forgotten and the caller
        // packs the chunk anew.
        if (found->second.rawLength != rawLength) {
            found->second = claimed;
            return false;
        }
        if (!found->second.checked) {
            // A damaged served pack must not be passed on: its chunk is then packed anew.
            // The others wait meanwhile, so each served chunk is read back once.
            const Entry entry = found->second;
            found->second.pending = true;
            // Built before unlocking, since pack() in another job may grow `packs` and move its
            // contents.
            const QString packFile = packPath(liveFolder, packs.at(entry.pack).id);
            lock.unlock();
            const bool good = checkServed(packFile, entry, hash, codec);
            lock.relock();
            // Other jobs may have inserted chunks meanwhile, and a rehash invalidates iterators.
            found = chunks.find(hash);
            if (!good) {
                // Still pending, now on the caller's behalf, so nobody is woken: the waiters go on
                // waiting for pack() or release().
                found->second = claimed;
                return false;
            }
            found->second.pending = false;
            found->second.checked = true;
            settled.wakeAll();
        }
        // Counts uses: a served chunk found for three files adds 3.
        if (packs.at(found->second.pack).served)
            ++servedReused;
        place(found->second, hash, chunk);
        return true;
    }
}

// Erasing the claim lets one woken waiter find nothing and claim the chunk itself, while the
// others wait again. A settled entry is left alone.
void ChunkStore::release(const ChunkDigest &hash)
{
    QMutexLocker lock(&mutex);
    const auto found = chunks.find(hash);
    if (found != chunks.end() && found->second.pending)
        chunks.erase(found);
    settled.wakeAll();
}

// The id exists only once the pack is finished. The writer belongs to one job, so finishing needs
// no lock; recording the id in the shared table does.
bool ChunkStore::finishOne(PackWriter &writer, QString *error)
{
    ChunkDigest id;
    if (!writer.finish(&id, error))
        return false;
    QMutexLocker lock(&mutex);
    packs[writer.slot()].id = id;
    packs[writer.slot()].known = true;
    ++packCount;
    return true;
}

// The claim stays pending when this returns false, so the caller must then release() it, or jobs
// waiting for the chunk would not wake.
bool ChunkStore::pack(PackWriter &writer, const ChunkDigest &hash, quint32 rawLength, const QByteArray &frame,
                      ChunkIndex::Chunk *chunk, QString *error)
{
    // A frame is not split: if the open pack has no room for it, that pack is finished and the
    // next one opened.
    if (writer.isOpen() && !writer.fits(frame.size()) && !finishOne(writer, error))
        return false;
    if (!writer.isOpen()) {
        int slot;
        {
            QMutexLocker lock(&mutex);
            // Nothing is removed from `packs`, so a slot handed out here keeps its meaning while
            // other jobs append theirs.
            slot = packs.size();
            packs.append(Pack());
        }
        if (!writer.open(slot, error))
            return false;
    }
    const qint64 offset = writer.append(frame, error);
    if (offset < 0)
        return false;
    Entry entry;
    entry.pack = writer.slot();
    entry.offset = quint64(offset);
    entry.packedLength = quint32(frame.size());
    entry.rawLength = rawLength;
    entry.checked = true;
    {
        QMutexLocker lock(&mutex);
        // Overwrites the pending claim only after the frame was appended, so no other job is given
        // a place that was not written.
        chunks[hash] = entry;
        ++packedChunks;
        packedBytes += frame.size();
        settled.wakeAll();
    }
    place(entry, hash, chunk);
    return true;
}

PackWriter *ChunkStore::takeWriter()
{
    QMutexLocker lock(&mutex);
    // A writer given back may still have a pack open, which the next job goes on filling. New
    // writers are made only when none is idle, so there are as many as jobs ever held at once.
    if (!idle.isEmpty())
        return idle.takeLast();
    writers.push_back(std::make_unique<PackWriter>(folder));
    return writers.back().get();
}

void ChunkStore::giveBack(PackWriter *writer)
{
    QMutexLocker lock(&mutex);
    idle.append(writer);
}

// Must run before indexOf(), which copies pack ids out of `packs`. It takes no lock for `writers`,
// hence the need for the jobs to be done.
bool ChunkStore::finishPacks(QString *error)
{
    for (const std::unique_ptr<PackWriter> &writer : writers)
        if (writer->isOpen() && !finishOne(*writer, error))
            return false;
    return true;
}

QByteArray ChunkStore::indexOf(const QVector<ChunkIndex::Chunk> &fileChunks, ChunkDigest *id)
{
    if (quint32(fileChunks.size()) > ChunkIndex::maxChunks)
        return QByteArray();
    // The file's packs in the order its chunks first name them.
    QVector<ChunkDigest> filePacks;
    QHash<quint32, quint32> numbers;
    QVector<ChunkIndex::Chunk> numbered = fileChunks;
    // Slots 7, 3, 7 become 0, 1, 0, and `filePacks` holds the ids of slots 7 and 3.
    for (ChunkIndex::Chunk &chunk : numbered) {
        auto number = numbers.constFind(chunk.pack);
        if (number == numbers.constEnd()) {
            number = numbers.insert(chunk.pack, quint32(filePacks.size()));
            filePacks.append(packs.at(int(chunk.pack)).id);
        }
        chunk.pack = *number;
    }
    const QByteArray index = ChunkIndex::build(numbered, filePacks, id);
    QString ignored;
    // Puts the finished head through the reader's own test. This comes before the packs are
    // marked, so a refused file leaves none of them named.
    if (ChunkIndex::headSize(index.left(ChunkIndex::fixedHeadBytes), &ignored) < 0)
        return QByteArray();
    for (auto it = numbers.constBegin(); it != numbers.constEnd(); ++it) {
        Pack &pack = packs[int(it.key())];
        pack.named = true;
        namedFiles.insert(QFileInfo(packPath(folder, pack.id)).fileName());
    }
    return index;
}

bool ChunkStore::putIndex(const ChunkDigest &id, const QByteArray &bytes, QString *error)
{
    const QString target = indexPath(folder, id);
    const QString live = indexPath(liveFolder, id);
    // Files of the same content share their index; it is put once.
    const QString name = QFileInfo(target).fileName();
    if (namedFiles.contains(name))
        return true;
    namedFiles.insert(name);
    QByteArray served;
    // Comparing the bytes, not just the name, keeps a damaged live index from being carried over.
    if (readAtMost(live, bytes.size(), &served) && served == bytes) {
        if (live == target)
            return true;
        std::error_code failure;
        std::filesystem::create_hard_link(fsPath(live), fsPath(target), failure);
        if (!failure)
            return true;
    }
    // Also the way out when no link can be made. QSaveFile replaces the target only on commit(),
    // so a half-written index does not appear under its name.
    QSaveFile file(target);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    *error = QStringLiteral("%1: cannot write: %2").arg(target, file.errorString());
    return false;
}

bool ChunkStore::linkServedPacks(QStringList &problems, int *copies)
{
    if (QFileInfo(liveFolder).absoluteFilePath() == QFileInfo(folder).absoluteFilePath())
        return true;
    for (const Pack &pack : qAsConst(packs)) {
        // `named` is set by indexOf(), so all indexes must be built before this runs. Packs of
        // this publication are not marked served and are skipped.
        if (!pack.served || !pack.named)
            continue;
        const QString from = packPath(liveFolder, pack.id);
        const QString to = packPath(folder, pack.id);
        std::error_code failure;
        std::filesystem::create_hard_link(fsPath(from), fsPath(to), failure);
        // If the copy fails too, `failure` still holds the link's error for the message.
        if (failure && QFile::copy(from, to)) {
            failure.clear();
            ++*copies;
        }
        if (failure) {
            problems << QStringLiteral("%1: cannot bring it into the stage: %2")
                            .arg(to, QString::fromStdString(failure.message()));
            return false;
        }
    }
    return true;
}

// Relies on `namedFiles` being complete: run before the last indexOf() or putIndex(), it would
// delete files that are still needed.
void ChunkStore::removeUnnamed(QStringList &problems)
{
    QDir dir(folder);
    if (!dir.exists())
        return;
    // Hidden and System bring in dot files and broken links, which would otherwise stay behind.
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // The right name is not enough: a link or a folder under it is removed as well.
        if (namedFiles.contains(entry.fileName()) && entry.isFile() && !entry.isSymLink())
            continue;
        // A link to a folder is removed as a link; what it points to is not touched.
        const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(entry.absoluteFilePath()).removeRecursively()
                                                                 : QFile::remove(entry.absoluteFilePath());
        if (!removed)
            problems << QStringLiteral("%1: cannot remove the stale file").arg(entry.absoluteFilePath());
    }
    // rmdir() takes only an empty folder, so one with leftovers stays.
    if (namedFiles.isEmpty())
        QDir().rmdir(folder);
}
