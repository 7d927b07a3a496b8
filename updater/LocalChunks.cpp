#include "updater/LocalChunks.h"

#include "core/ChunkIndex.h"
#include "core/ContentChunker.h"
#include "platform/OwnFile.h"

#include <QFile>

#include <algorithm>
#include <cstring>

namespace {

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

    // The buffer always holds a whole largest chunk ahead of the cut, unless the file ends.
    QByteArray buffer(int(readBlock + ContentChunker::maxSize), Qt::Uninitialized);
    qint64 start = 0;
    qint64 end = 0;
    qint64 fileOffset = 0;
    bool atEnd = false;
    ChunkHasher content;
    int inSegment = 0;
    while (alive && chunks.size() < maxChunks) {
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
        const auto *data = reinterpret_cast<const unsigned char *>(buffer.constData()) + start;
        const qint64 length = ContentChunker::cut(data, end - start);
        Chunk chunk;
        const ChunkDigest hash = ChunkHasher::of(data, size_t(length));
        chunk.key = keyOf(hash);
        chunk.offset = quint64(fileOffset);
        chunk.length = quint32(length);
        chunk.source = source;
        chunks.append(chunk);
        ChunkIndex::addToContent(content, hash, chunk.length);
        ++inSegment;
        if (ChunkIndex::endsSegment(hash, inSegment)) {
            segments.append({content.result(), chunks.size() - inSegment, inSegment});
            content = ChunkHasher();
            inSegment = 0;
        }
        start += length;
        fileOffset += length;
        totalBytes += length;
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
    std::sort(byKey.begin(), byKey.end(), [this](int a, int b) { return chunks.at(a).key < chunks.at(b).key; });
    std::sort(segments.begin(), segments.end(),
              [](const Segment &a, const Segment &b) { return a.contentHash < b.contentHash; });
}

const LocalChunks::Chunk *LocalChunks::find(const ChunkDigest &hash, quint32 length) const
{
    const quint64 key = keyOf(hash);
    auto it = std::lower_bound(byKey.cbegin(), byKey.cend(), key,
                               [this](int position, quint64 wanted) { return chunks.at(position).key < wanted; });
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
    if (it == segments.cend() || it->contentHash != contentHash)
        return false;
    *found = chunks.mid(it->first, it->count);
    return true;
}
