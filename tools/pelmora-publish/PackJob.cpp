#include "PackJob.h"

#include "Progress.h"
#include "ServedList.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>

#include <bzlib.h>

#include <filesystem>
#include <system_error>

namespace {

// Large enough that a chunk costs little more than its compression, small enough that
// many jobs side by side stay cheap (bzip2 itself needs about 8 MB per stream at level 9).
constexpr qint64 chunkSize = 1 << 20;

// Releases the compressor's memory on every way out.
struct Compressor {
    bz_stream stream{};
    bool ready = false;
    ~Compressor()
    {
        if (ready)
            BZ2_bzCompressEnd(&stream);
    }
};

std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::u8path(path.toStdString());
}

} // namespace

PackJob::PackJob(const QString &source, const QString &target, const QString &relativePath, int level,
                 const ServedList *served, const QString &servedProfile, PackResult *result,
                 std::atomic_bool *cancelled, Progress *progress)
    : source(source), target(target), relativePath(relativePath), level(level), served(served),
      servedProfile(servedProfile), result(result), cancelled(cancelled), progress(progress)
{}

void PackJob::run()
{
    const bool ok = reuse() || pack();
    if (ok)
        progress->addFile();
    else if (!result->error.isEmpty())
        cancelled->store(true);
}

bool PackJob::fail(const QString &message)
{
    result->error = message;
    return false;
}

bool PackJob::hashFile(const QString &path, QByteArray &md5, qint64 &size, bool countProgress)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray buffer(chunkSize, Qt::Uninitialized);
    size = 0;
    for (;;) {
        if (cancelled->load())
            return false;
        const qint64 read = in.read(buffer.data(), buffer.size());
        if (read < 0)
            return false;
        if (read == 0)
            break;
        hash.addData(buffer.constData(), static_cast<int>(read));
        size += read;
        if (countProgress)
            progress->addBytes(read);
    }
    md5 = hash.result();
    return true;
}

bool PackJob::reuse()
{
    if (!served || served->entries().isEmpty())
        return false;
    QByteArray fileMd5;
    qint64 size = 0;
    if (!hashFile(source, fileMd5, size, true)) {
        // Packing reads it again and says what is wrong.
        progress->addBytes(-size);
        return false;
    }
    // The same path first; then a file that was moved or copied within the client.
    for (const ServedEntry *entry : served->withContent(fileMd5, relativePath)) {
        if (reuseOne(*entry)) {
            result->fileMd5 = fileMd5;
            result->packedMd5 = entry->packedMd5;
            result->bytesIn = size;
            result->done = true;
            return true;
        }
    }
    // The bytes count again while they are packed.
    progress->addBytes(-size);
    return false;
}

bool PackJob::reuseOne(const ServedEntry &entry)
{
    const QString streamPath = servedProfile + QLatin1Char('/') + entry.path;
    // Only a plain file inside the served profile: a link could lead anywhere, and
    // linking it would publish a link.
    const QFileInfo info(streamPath);
    if (info.isSymLink() || !info.isFile() ||
        !info.canonicalFilePath().startsWith(QFileInfo(servedProfile).canonicalFilePath() + QLatin1Char('/')))
        return false;
    QByteArray packedMd5;
    qint64 packedSize = 0;
    if (streamPath == target) {
        if (!hashFile(target, packedMd5, packedSize, false) || packedMd5 != entry.packedMd5)
            return false;
        result->bytesOut = packedSize;
        result->reused = true;
        return true;
    }
    // The link is made first and its bytes are checked after: whatever happens to the
    // served name meanwhile (a concurrent job may replace it), the checked bytes are
    // the ones that take the target's name.
    const QString temporary =
        target + QStringLiteral(".link-%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    std::error_code error;
    std::filesystem::create_hard_link(fsPath(streamPath), fsPath(temporary), error);
    bool copied = false;
    if (error) {
        // Another file system (or one without links): a copy is still cheaper than bzip2.
        if (!QFile::copy(streamPath, temporary))
            return false;
        copied = true;
    }
    if (!hashFile(temporary, packedMd5, packedSize, false) || packedMd5 != entry.packedMd5) {
        QFile::remove(temporary);
        return false;
    }
    std::filesystem::rename(fsPath(temporary), fsPath(target), error);
    if (error) {
        QFile::remove(temporary);
        return false;
    }
    result->bytesOut = packedSize;
    result->reused = true;
    result->copied = copied;
    return true;
}

bool PackJob::pack()
{
    if (cancelled->load())
        return false;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("%1: cannot read: %2").arg(source, in.errorString()));
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("%1: cannot write: %2").arg(target, out.errorString()));

    Compressor bz;
    const int initialised = BZ2_bzCompressInit(&bz.stream, level, 0, 0);
    if (initialised != BZ_OK)
        return fail(QStringLiteral("%1: bzip2 cannot start (error %2)").arg(source).arg(initialised));
    bz.ready = true;

    QCryptographicHash fileHash(QCryptographicHash::Md5);
    QCryptographicHash packedHash(QCryptographicHash::Md5);
    QByteArray input(chunkSize, Qt::Uninitialized);
    QByteArray output(chunkSize, Qt::Uninitialized);
    result->bytesIn = 0;
    result->bytesOut = 0;

    // One call of the compressor with `action`; whatever it produced goes to the target.
    auto compress = [&](int action, int &code) {
        bz.stream.next_out = output.data();
        bz.stream.avail_out = static_cast<unsigned>(output.size());
        code = BZ2_bzCompress(&bz.stream, action);
        const qint64 produced = output.size() - bz.stream.avail_out;
        if (produced == 0)
            return true;
        packedHash.addData(output.constData(), static_cast<int>(produced));
        result->bytesOut += produced;
        return out.write(output.constData(), produced) == produced;
    };

    for (;;) {
        if (cancelled->load()) {
            out.cancelWriting();
            return false;
        }
        const qint64 read = in.read(input.data(), input.size());
        if (read < 0)
            return fail(QStringLiteral("%1: cannot read: %2").arg(source, in.errorString()));
        if (read == 0)
            break;
        fileHash.addData(input.constData(), static_cast<int>(read));
        result->bytesIn += read;
        bz.stream.next_in = input.data();
        bz.stream.avail_in = static_cast<unsigned>(read);
        while (bz.stream.avail_in > 0) {
            int code = 0;
            if (!compress(BZ_RUN, code))
                return fail(QStringLiteral("%1: cannot write: %2").arg(target, out.errorString()));
            if (code != BZ_RUN_OK)
                return fail(QStringLiteral("%1: bzip2 failed (error %2)").arg(source).arg(code));
        }
        progress->addBytes(read);
    }
    int code = BZ_FINISH_OK;
    while (code == BZ_FINISH_OK) {
        if (!compress(BZ_FINISH, code))
            return fail(QStringLiteral("%1: cannot write: %2").arg(target, out.errorString()));
    }
    if (code != BZ_STREAM_END)
        return fail(QStringLiteral("%1: bzip2 failed (error %2)").arg(source).arg(code));
    if (!out.commit())
        return fail(QStringLiteral("%1: cannot write: %2").arg(target, out.errorString()));

    result->fileMd5 = fileHash.result();
    result->packedMd5 = packedHash.result();
    result->done = true;
    return true;
}
