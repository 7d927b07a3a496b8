/*
 * Proves that files can be rebuilt from the served chunks, by doing it in memory and comparing the
 * result with the list. Each entry's index is read and checked first; its chunks are then taken in
 * windows, each filled from the packs and fed to an MD5 in file order. A problem becomes a line in
 * the caller's list and the check goes on with the next file. Packs that could not be read, frame
 * faults already told and the names met are remembered across files, so the names are complete
 * only after the run.
 */
#include "ChunkCheck.h"

#include "ChunkStore.h"
#include "Progress.h"
#include "ServedList.h"
#include "ServedSource.h"

#include "core/ChunkCodec.h"

#include <QCryptographicHash>

#include <algorithm>

// The source is kept by reference and must outlive this object.
ChunkCheck::ChunkCheck(ServedSource &source, const QString &profile)
    : source(source), folderName(profile + QLatin1String(ChunkIndex::folderSuffix))
{}

QString ChunkCheck::nameOf(const ChunkDigest &id, const char *suffix) const
{
    return folderName + QLatin1Char('/') + QString::fromLatin1(ChunkHasher::toHex(id)) + QLatin1String(suffix);
}

// Entries without an index id still count as files in the progress, though nothing of them is
// checked.
void ChunkCheck::run(const QVector<ServedEntry> &entries, Progress &progress, QStringList &faults)
{
    for (const ServedEntry &entry : entries) {
        if (!entry.indexId.isEmpty())
            checkFile(entry, progress, faults);
        progress.addFile();
        progress.tick();
    }
}

void ChunkCheck::fault(const QString &text, QStringList &faults)
{
    // A damaged frame is named once, however many files it spoils.
    if (!packFaults.contains(text))
        faults << text;
    // The text itself is the key, so it must name the pack and the offset but not the file being
    // checked; otherwise one bad frame would be told again for each file that uses it.
    packFaults.insert(text);
}

void ChunkCheck::checkFile(const ServedEntry &entry, Progress &progress, QStringList &faults)
{
    // No length goes along with the pointer, so an id that is not empty must hold a whole digest.
    const ChunkDigest id = ChunkHasher::fromBytes(entry.indexId.constData());
    const QString indexName = nameOf(id, ChunkIndex::indexSuffix);
    const QString where = source.describe(indexName);
    // Noted before the read, so an index that cannot be read still counts as named. The folder and
    // its slash are cut off.
    namedFiles.insert(indexName.mid(folderName.size() + 1));
    QByteArray bytes;
    QString problem;
    if (!source.readWhole(indexName, ChunkStore::maxIndexBytes, bytes, problem)) {
        faults << QStringLiteral("%1: %2 (the index of %3)").arg(where, problem, entry.path);
        return;
    }
    // The fixed first part tells how long the whole head is, or gives a negative number when it is
    // unusable. The length must be held against the bytes at hand before the head is read or
    // hashed.
    const qint64 headBytes = ChunkIndex::headSize(bytes.left(ChunkIndex::fixedHeadBytes), &problem);
    ChunkIndex::Head head;
    if (headBytes < 0 || headBytes > bytes.size() ||
        !ChunkIndex::readHead(bytes.left(int(headBytes)), &head, &problem)) {
        faults << QStringLiteral("%1: no usable chunk index: %2")
                      .arg(where, headBytes > bytes.size() ? QStringLiteral("cut short") : problem);
        return;
    }
    // The id covers the head alone, not the segment bodies; those are read against this head
    // further down.
    const ChunkDigest headHash = ChunkHasher::of(bytes.constData(), std::size_t(headBytes));
    if (headHash != id) {
        faults << QStringLiteral("%1: its head hashes to %2, the list names it by its id (changed or damaged)")
                      .arg(where, QString::fromLatin1(ChunkHasher::toHex(headHash)));
        return;
    }
    // Both size mismatches can land in one line. With either present no segment is read, and the
    // first bad segment ends the loop, so `chunks` is used only when complete.
    QStringList wrong;
    if (head.indexBytes != bytes.size())
        wrong << QStringLiteral("%1 bytes, its head says %2").arg(bytes.size()).arg(head.indexBytes);
    // A negative size in the entry skips this comparison.
    if (entry.unpackedSize >= 0 && head.fileSize != quint64(entry.unpackedSize))
        wrong << QStringLiteral("indexes %1 bytes, the list says %2").arg(head.fileSize).arg(entry.unpackedSize);
    QVector<ChunkIndex::Chunk> chunks;
    for (int i = 0; i < head.segments.size() && wrong.isEmpty(); ++i) {
        const ChunkIndex::Segment &segment = head.segments.at(i);
        QVector<ChunkIndex::Chunk> body;
        if (!ChunkIndex::readBody(bytes.mid(int(segment.bodyOffset), int(segment.chunkCount) * ChunkIndex::chunkEntryBytes),
                                  head, i, &body, &problem))
            wrong << QStringLiteral("segment %1 of %2: %3").arg(i + 1).arg(head.segments.size()).arg(problem);
        chunks += body;
    }
    if (!wrong.isEmpty()) {
        faults << QStringLiteral("%1: %2").arg(where, wrong.join(QStringLiteral("; ")));
        return;
    }

    QCryptographicHash md5(QCryptographicHash::Md5);
    QByteArray window;
    int unusable = 0;
    for (int first = 0; first < chunks.size();) {
        int end = first;
        qint64 bytesInWindow = 0;
        // The first chunk is taken whatever its size, so the loop moves on even if one is larger
        // than the window. With a window of 32 MiB, chunks of 20, 10 and 5 MiB give one window of
        // 30 MiB, and the third chunk opens the next.
        while (end < chunks.size() && (end == first || bytesInWindow + chunks.at(end).rawLength <= windowBytes))
            bytesInWindow += chunks.at(end++).rawLength;
        window.resize(int(bytesInWindow));
        const int lost = rebuild(head, chunks, first, end, window, faults);
        unusable += lost;
        // A window with a gap would make the MD5 meaningless, so it is left out and the MD5 is not
        // compared later. The remaining windows are still checked, to find their faults too.
        if (lost == 0)
            md5.addData(window);
        progress.addBytes(bytesInWindow);
        first = end;
    }
    if (unusable > 0)
        faults << QStringLiteral("%1: %2 of its %3 chunks cannot be had: %4 cannot be rebuilt from chunks")
                      .arg(where)
                      .arg(unusable)
                      .arg(chunks.size())
                      .arg(entry.path);
    else if (md5.result() != entry.fileMd5)
        faults << QStringLiteral("%1: the chunks rebuild content with MD5 %2, the list says %3")
                      .arg(where, QString::fromLatin1(md5.result().toHex()), QString::fromLatin1(entry.fileMd5.toHex()));
}

// Frames are fetched in pack order, but each is decoded to its place in file order, so the window
// needs no rearranging. The caller must have sized the window to the sum of the raw lengths in
// [first, end).
int ChunkCheck::rebuild(const ChunkIndex::Head &head, const QVector<ChunkIndex::Chunk> &chunks, int first, int end,
                        QByteArray &window, QStringList &faults)
{
    struct Place {
        int chunk;
        qint64 at; // in the window
    };
    QVector<Place> places;
    places.reserve(end - first);
    qint64 at = 0;
    for (int i = first; i < end; ++i) {
        places.append({i, at});
        at += chunks.at(i).rawLength;
    }
    // Sorting by pack, then offset, puts frames that can share a read next to each other.
    std::sort(places.begin(), places.end(), [&](const Place &a, const Place &b) {
        const ChunkIndex::Chunk &x = chunks.at(a.chunk);
        const ChunkIndex::Chunk &y = chunks.at(b.chunk);
        return x.pack != y.pack ? x.pack < y.pack : x.packOffset < y.packOffset;
    });
    ChunkCodec codec;
    int unusable = 0;
    for (int run = 0; run < places.size();) {
        // The frames read at once: of one pack, close together, within one read's bound.
        const ChunkIndex::Chunk &opening = chunks.at(places.at(run).chunk);
        const quint64 start = opening.packOffset;
        quint64 stop = start + opening.packedLength;
        int runEnd = run + 1;
        while (runEnd < places.size()) {
            const ChunkIndex::Chunk &next = chunks.at(places.at(runEnd).chunk);
            // A chunk used twice in the window has the same frame twice, and frames may overlap,
            // so the end must not move back.
            const quint64 nextStop = qMax(stop, next.packOffset + next.packedLength);
            // A frame of 500 bytes at 1000 ends at 1500, so one at 60000 joins it (the limit is
            // 1500 + 65536 = 67036). If that one ends at 60500, a frame at 200000 is beyond 126036
            // and starts a new read.
            if (next.pack != opening.pack || next.packOffset > stop + quint64(maxGapBytes) ||
                nextStop - start > quint64(maxReadBytes))
                break;
            stop = nextStop;
            ++runEnd;
        }
        const ChunkDigest &packId = head.packs.at(int(opening.pack));
        const QString packName = nameOf(packId, ChunkIndex::packSuffix);
        namedFiles.insert(packName.mid(folderName.size() + 1));
        QByteArray bytes;
        qint64 packSize = -1;
        QString problem;
        // The pack failed earlier, perhaps for another file, and was reported then; its chunks are
        // counted as lost without another read.
        if (unusablePacks.contains(packName)) {
            unusable += runEnd - run;
            run = runEnd;
            continue;
        }
        if (!source.readRange(packName, qint64(start), qint64(stop - start), bytes, packSize, problem)) {
            faults << QStringLiteral("%1: %2").arg(source.describe(packName), problem);
            unusablePacks.insert(packName, true);
            unusable += runEnd - run;
            run = runEnd;
            continue;
        }
        const QString packWhere = source.describe(packName);
        // This loop advances `run` itself, so the outer one goes on with the next group.
        for (; run < runEnd; ++run) {
            const Place &place = places.at(run);
            const ChunkIndex::Chunk &chunk = chunks.at(place.chunk);
            const quint64 inRead = chunk.packOffset - start;
            // If fewer bytes came than were asked for, only the frames that reach past them are
            // lost; those before are still checked.
            if (inRead + chunk.packedLength > quint64(bytes.size())) {
                fault(QStringLiteral("%1: no chunk of %2 bytes at offset %3: %4")
                          .arg(packWhere)
                          .arg(chunk.packedLength)
                          .arg(chunk.packOffset)
                          .arg(packSize >= 0 ? QStringLiteral("the pack has %1 bytes").arg(packSize)
                                             : QStringLiteral("the pack ends before it")),
                      faults);
                ++unusable;
            } else if (!codec.decode(bytes.constData() + inRead, chunk.packedLength, window.data() + place.at,
                                     chunk.rawLength)) {
                fault(QStringLiteral("%1: the chunk at offset %2 does not decode").arg(packWhere).arg(chunk.packOffset),
                      faults);
                ++unusable;
            } else if (ChunkHasher::of(window.constData() + place.at, chunk.rawLength) != chunk.hash) {
                // The hash is of the decoded bytes, so it also catches a frame that decodes
                // cleanly to the wrong content.
                fault(QStringLiteral("%1: the chunk at offset %2 does not hash to what the index says")
                          .arg(packWhere)
                          .arg(chunk.packOffset),
                      faults);
                ++unusable;
            }
        }
    }
    return unusable;
}
