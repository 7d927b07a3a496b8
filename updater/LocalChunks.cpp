/*
 * Builds a searchable index of the chunks and segments found in local files. addFile() reads a
 * file through a sliding buffer, cuts it, hashes the cuts and appends the results in file order.
 * finish() then sorts, and both lookups are binary searches that give wrong answers before it, or
 * after a later addFile() without another finish(). `chunks` itself is never reordered, because a
 * segment is just a first position and a count in it.
 */
#include "updater/LocalChunks.h"

#include "core/ChunkIndex.h"
#include "core/ContentChunker.h"
#include "platform/OwnFile.h"
#include "updater/ParallelFor.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The bytes are taken in the machine's own order, which is enough because keys are compared only
// with keys made here in memory.
quint64 keyOf(const ChunkDigest &hash)
{
    quint64 key;
    std::memcpy(&key, hash.data(), sizeof key);
    return key;
}

} // namespace

bool LocalChunks::addFile(const QString &path, bool followLink, const std::atomic<bool> &alive)
{
    const int descriptor = OwnFile::openForReading(path, followLink);
    QFile file;
    if (descriptor < 0 || !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return false;
    const quint32 source = quint32(paths.size());
    paths.append(path);

    // The buffer always holds a whole largest chunk ahead of a cut, unless the file ends.
    QByteArray buffer(int(readBlock + ContentChunker::maxSize), Qt::Uninitialized);
    const auto *bytes = reinterpret_cast<const unsigned char *>(buffer.constData());
    qint64 start = 0;
    qint64 end = 0;
    qint64 fileOffset = 0;
    bool atEnd = false;
    ChunkHasher content;
    int inSegment = 0;
    struct Cut {
        qint64 at = 0;
        qint64 length = 0;
        ChunkDigest hash{};
    };
    std::vector<Cut> cuts;
    while (alive && chunks.size() < maxChunks) {
        // The uncut rest, shorter than one largest chunk, moves to the front and the buffer is
        // filled behind it. `continue` repeats this after a short read, until there is enough to
        // cut or a read returns 0. No positions in `cuts` are still needed by then.
        if (!atEnd && end - start < ContentChunker::maxSize) {
            std::memmove(buffer.data(), buffer.constData() + start, size_t(end - start));
            end -= start;
            start = 0;
            const qint64 got = file.read(buffer.data() + end, buffer.size() - end);
            if (got < 0)
                return false;
            atEnd = got == 0;
            end += got;
            continue;
        }
        if (start == end)
            break;
        // Cutting takes a tenth of the time hashing does: the cuts of what is read are
        // found here, and their hashes, which are independent, taken on two cores.
        cuts.clear();
        const int room = maxChunks - chunks.size();
        // Before the end of the file a cut needs a full maxSize bytes ahead; with fewer, its place
        // could depend on where the read happened to stop. `room` keeps `chunks` from growing past
        // maxChunks.
        while (start < end && (atEnd || end - start >= ContentChunker::maxSize) && int(cuts.size()) < room) {
            const qint64 length = ContentChunker::cut(bytes + start, end - start);
            cuts.push_back({start, length, {}});
            start += length;
        }
        // Each call writes only its own entry, and `cuts` is not resized meanwhile, so no lock is
        // needed.
        ParallelFor::run(helpers, 1, int(cuts.size()),
                         [&](int i) { cuts[size_t(i)].hash = ChunkHasher::of(bytes + cuts[size_t(i)].at, size_t(cuts[size_t(i)].length)); });
        for (const Cut &cut : cuts) {
            Chunk chunk;
            chunk.key = keyOf(cut.hash);
            chunk.offset = quint64(fileOffset);
            chunk.length = quint32(cut.length);
            chunk.source = source;
            chunks.append(chunk);
            ChunkIndex::addToContent(content, cut.hash, chunk.length);
            ++inSegment;
            if (ChunkIndex::endsSegment(cut.hash, inSegment)) {
                // The segment's chunks are already appended: if 3 chunks end at the tenth, its
                // first position is 10 - 3 = 7.
                segments.append({content.result(), chunks.size() - inSegment, inSegment});
                content = ChunkHasher();
                inSegment = 0;
            }
            fileOffset += cut.length;
            totalBytes += cut.length;
        }
    }
    // The file's last segment ends with the file.
    if (inSegment > 0 && atEnd && start == end)
        segments.append({content.result(), chunks.size() - inSegment, inSegment});
    return atEnd && start == end;
}

void LocalChunks::finish()
{
    byKey.resize(chunks.size());
    for (int i = 0; i < chunks.size(); ++i)
        byKey[i] = i;
    // Sorts positions, not chunks, so the segments' ranges stay valid.
    std::sort(byKey.begin(), byKey.end(), [this](int a, int b) { return chunks.at(a).key < chunks.at(b).key; });
    std::sort(segments.begin(), segments.end(),
              [](const Segment &a, const Segment &b) { return a.contentHash < b.contentHash; });
}

const LocalChunks::Chunk *LocalChunks::find(const ChunkDigest &hash, quint32 length) const
{
    const quint64 key = keyOf(hash);
    auto it = std::lower_bound(byKey.cbegin(), byKey.cend(), key,
                               [this](int position, quint64 wanted) { return chunks.at(position).key < wanted; });
    // Chunks with equal keys are neighbours here, so the walk ends at the first other key. A hit
    // means that the length and the first 8 bytes of the hash agree, not the whole hash.
    for (; it != byKey.cend() && chunks.at(*it).key == key; ++it) {
        if (chunks.at(*it).length == length)
            return &chunks.at(*it);
    }
    return nullptr;
}

bool LocalChunks::findSegment(const ChunkDigest &contentHash, QVector<Chunk> *found) const
{
    auto it = std::lower_bound(segments.cbegin(), segments.cend(), contentHash,
                               [](const Segment &segment, const ChunkDigest &wanted) { return segment.contentHash < wanted; });
    // lower_bound() gives the first segment not below the wanted hash, which may be a different
    // one; here the whole hash is compared. `found` stays untouched on a miss.
    if (it == segments.cend() || it->contentHash != contentHash)
        return false;
    *found = chunks.mid(it->first, it->count);
    return true;
}
