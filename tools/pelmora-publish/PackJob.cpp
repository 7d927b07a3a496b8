#include "PackJob.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>

#include <bzlib.h>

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

} // namespace

PackJob::PackJob(const QString &source, const QString &target, int level, PackResult *result,
                 std::atomic_bool *cancelled)
    : source(source), target(target), level(level), result(result), cancelled(cancelled)
{}

void PackJob::run()
{
    if (!pack() && !result->error.isEmpty())
        cancelled->store(true);
}

bool PackJob::fail(const QString &message)
{
    result->error = message;
    return false;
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
