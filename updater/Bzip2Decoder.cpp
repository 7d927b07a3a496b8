#include "updater/Bzip2Decoder.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>

struct Bzip2Decoder::Stream {
    bz_stream bz{};
};

Bzip2Decoder::Bzip2Decoder() = default;

Bzip2Decoder::~Bzip2Decoder()
{
    release();
}

void Bzip2Decoder::release()
{
    if (stream)
        BZ2_bzDecompressEnd(&stream->bz);
    stream.reset();
    buffer.reset();
}

Bzip2Decoder::State Bzip2Decoder::feed(const char *data, qint64 size, const Output &output)
{
    return run(data, size, false, output);
}

Bzip2Decoder::State Bzip2Decoder::finish(const Output &output)
{
    return run(nullptr, 0, true, output);
}

Bzip2Decoder::State Bzip2Decoder::run(const char *data, qint64 size, bool lastInput, const Output &output)
{
    if (current != State::Running)
        return current;
    if (!stream) {
        stream = std::make_unique<Stream>();
        // Verbosity 0, and the normal (faster) memory use rather than the small one.
        if (BZ2_bzDecompressInit(&stream->bz, 0, 0) != BZ_OK) {
            stream.reset();
            return current = State::Failed;
        }
        buffer = std::make_unique<char[]>(outputChunkSize);
    }
    bz_stream &bz = stream->bz;
    const char *next = data;
    qint64 left = size;
    bool outputFull = false;
    for (;;) {
        if (bz.avail_in == 0 && left > 0) {
            // The library counts input in unsigned int: hand very large input over in slices.
            const qint64 slice = std::min<qint64>(left, INT_MAX);
            bz.next_in = const_cast<char *>(next);
            bz.avail_in = static_cast<unsigned>(slice);
            next += slice;
            left -= slice;
        }
        // Input used up: wait for more, unless the last call left output behind. The
        // library never keeps a pointer into input it has consumed.
        if (bz.avail_in == 0 && !lastInput && !outputFull)
            return current;

        const unsigned inputBefore = bz.avail_in;
        bz.next_out = buffer.get();
        bz.avail_out = outputChunkSize;
        const int result = BZ2_bzDecompress(&bz);
        const qint64 produced = outputChunkSize - bz.avail_out;
        outputFull = bz.avail_out == 0;
        total += produced;
        if (limit >= 0 && total > limit) {
            overflow = true;
            current = State::Failed;
            break;
        }
        if (produced > 0)
            output(buffer.get(), produced);

        if (result == BZ_STREAM_END) {
            current = State::Finished;
            break;
        }
        if (result != BZ_OK) {
            current = State::Failed;
            break;
        }
        // A call that neither took input nor gave output would be repeated forever: at
        // the end of the input that is a stream cut short, with input left a library in
        // a state it should not be in. Both are failures, not reasons to wait.
        if (produced == 0 && bz.avail_in == inputBefore && (lastInput || bz.avail_in > 0)) {
            current = State::Failed;
            break;
        }
    }
    release();
    return current;
}

QByteArray decompressBzip2(const QByteArray &data)
{
    QByteArray result;
    const Bzip2Decoder::Output append = [&result](const char *piece, qint64 size) {
        result.append(piece, static_cast<int>(size));
    };
    Bzip2Decoder decoder;
    decoder.feed(data.constData(), data.size(), append);
    if (decoder.finish(append) != Bzip2Decoder::State::Finished)
        return QByteArray();
    return result;
}
