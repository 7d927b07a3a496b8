/*
 * Turns one file into the list of its chunks and the MD5 of its content. A sliding buffer feeds
 * the cutter; each chunk is hashed and looked up in the store, and compressed and packed only if
 * the store does not have it. The store, the cancel flag and the progress come from outside
 * through pointers and must outlive the job.
 */
#include "ChunkJob.h"

#include "ChunkStore.h"
#include "PackWriter.h"
#include "Progress.h"

#include "core/ChunkCodec.h"
#include "core/ContentChunker.h"

#include <QCryptographicHash>
#include <QFile>

#include <cstring>

namespace {

// Four chunks of the largest size: the cutter always sees a whole chunk ahead, and a
// refill moves at most one chunk's bytes.
constexpr qint64 bufferBytes = 4 * ContentChunker::maxSize;

} // namespace

ChunkJob::ChunkJob(const QString &source, ChunkStore *store, int level, ChunkResult *result,
                   std::atomic_bool *cancelled, Progress *progress)
    : source(source), store(store), level(level), result(result), cancelled(cancelled), progress(progress)
{}

// A job stopped by the flag returns false with an empty error: it neither counts as a file nor
// raises the flag again.
void ChunkJob::run()
{
    if (cut())
        progress->addFile();
    else if (!result->error.isEmpty())
        cancelled->store(true);
}

bool ChunkJob::fail(const QString &message)
{
    result->error = message;
    return false;
}

bool ChunkJob::cut()
{
    if (cancelled->load())
        return false;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("%1: cannot read: %2").arg(source, in.errorString()));
    // Borrowed from the store; the guard below hands it back on every return, failures included.
    PackWriter *writer = store->takeWriter();
    struct GiveBack {
        ChunkStore *store;
        PackWriter *writer;
        ~GiveBack() { store->giveBack(writer); }
    } giveBack{store, writer};

    ChunkCodec codec;
    QCryptographicHash md5(QCryptographicHash::Md5);
    QByteArray buffer(int(bufferBytes), Qt::Uninitialized);
    char *data = buffer.data();
    qint64 start = 0;
    qint64 end = 0;
    bool atEnd = false;
    for (;;) {
        if (cancelled->load())
            return false;
        // Less than one largest chunk is left, so the rest moves to the front and the buffer is
        // filled up. If M is the largest size and M/2 is left, up to 3.5 M is read. Reads may come
        // short, hence the loop; zero means the end.
        if (!atEnd && end - start < ContentChunker::maxSize) {
            std::memmove(data, data + start, size_t(end - start));
            end -= start;
            start = 0;
            while (end < bufferBytes) {
                const qint64 read = in.read(data + end, bufferBytes - end);
                if (read < 0)
                    return fail(QStringLiteral("%1: cannot read: %2").arg(source, in.errorString()));
                if (read == 0) {
                    atEnd = true;
                    break;
                }
                // Hashed as read, not as cut, so bytes moved to the front are not counted twice.
                md5.addData(data + end, int(read));
                end += read;
            }
        }
        if (start == end)
            break;
        // Not a failure: the job ends as done, with `beyondIndex` set and fileMd5 left empty.
        if (quint32(result->chunks.size()) >= ChunkIndex::maxChunks) {
            result->beyondIndex = true;
            return true;
        }
        const qint64 length =
            ContentChunker::cut(reinterpret_cast<const unsigned char *>(data + start), end - start);
        const ChunkDigest hash = ChunkHasher::of(data + start, std::size_t(length));
        ChunkIndex::Chunk chunk;
        if (!store->findPacked(hash, quint32(length), codec, &chunk)) {
            const QByteArray frame = codec.encode(data + start, length, level);
            QString error;
            // An empty frame means the compression failed, and then pack() is not called and
            // `error` is empty. Either failure releases the hash before the job gives up.
            if (frame.isEmpty() || !store->pack(*writer, hash, quint32(length), frame, &chunk, &error)) {
                store->release(hash);
                return fail(frame.isEmpty() ? QStringLiteral("%1: zstd cannot compress it (out of memory)").arg(source)
                                            : error);
            }
        }
        result->chunks.append(chunk);
        progress->addBytes(length);
        start += length;
    }
    // Reached only when the file has been read to its end, so the MD5 covers all of it.
    result->fileMd5 = md5.result();
    return true;
}
