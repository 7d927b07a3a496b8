/*
 * Hashes a packed stream and, alongside, the content it unpacks to, through one fixed output
 * buffer. feed() passes input to step(), which makes one decompressor call and updates the facts.
 * finish() comes last: it drains the decoder and reads out both hashes. Once `stopped` is set,
 * unpacking is over, but feed() still hashes and counts the packed bytes.
 */
#include "StreamCheck.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>

namespace {

constexpr int outputChunk = 256 * 1024;

QString bzipError(int code)
{
    switch (code) {
    case BZ_DATA_ERROR_MAGIC:
        return QStringLiteral("not a bzip2 stream");
    case BZ_DATA_ERROR:
        return QStringLiteral("corrupt bzip2 data");
    case BZ_MEM_ERROR:
        return QStringLiteral("out of memory");
    default:
        return QStringLiteral("bzip2 error %1").arg(code);
    }
}

} // namespace

// The libbz2 decompressor, ended on every way out.
struct StreamCheck::Decoder {
    bz_stream stream{};
    bool ready = false;
    ~Decoder()
    {
        if (ready)
            BZ2_bzDecompressEnd(&stream);
    }
};

StreamCheck::StreamCheck(qint64 maxFileSize)
    : maxFileSize(maxFileSize), decoder(std::make_unique<Decoder>()), output(outputChunk, Qt::Uninitialized)
{
    const int code = BZ2_bzDecompressInit(&decoder->stream, 0, 0);
    decoder->ready = code == BZ_OK;
    // A failed start leaves `ready` false, so the destructor does not end a decompressor that
    // never began.
    if (!decoder->ready) {
        facts.unpackError = bzipError(code);
        stopped = true;
    }
}

StreamCheck::~StreamCheck() = default;

bool StreamCheck::step(qint64 &produced)
{
    decoder->stream.next_out = output.data();
    decoder->stream.avail_out = outputChunk;
    const int code = BZ2_bzDecompress(&decoder->stream);
    // avail_out is the room left over: with 200000 of the 262144 bytes still free, this call
    // produced 62144.
    produced = outputChunk - decoder->stream.avail_out;
    // The block that crosses the bound is neither hashed nor counted. With a bound of 300000, a
    // first full block brings the size to 262144 and a second would make it 524288, so unpacking
    // stops. Content of exactly the bound passes.
    if (maxFileSize >= 0 && facts.fileSize + produced > maxFileSize) {
        facts.oversized = true;
        stopped = true;
        return false;
    }
    fileHash.addData(output.constData(), static_cast<int>(produced));
    facts.fileSize += produced;
    if (code == BZ_STREAM_END) {
        facts.complete = true;
        stopped = true;
    } else if (code != BZ_OK) {
        facts.unpackError = bzipError(code);
        stopped = true;
    }
    return !stopped;
}

void StreamCheck::feed(const char *data, qint64 size)
{
    packedHash.addData(data, static_cast<int>(size));
    facts.packedSize += size;
    while (size > 0 && !stopped) {
        const unsigned slice = static_cast<unsigned>(std::min<qint64>(size, INT_MAX));
        decoder->stream.next_in = const_cast<char *>(data);
        decoder->stream.avail_in = slice;
        // Every call consumes input or produces output, or ends the stream.
        qint64 produced = 0;
        while (decoder->stream.avail_in > 0 && step(produced)) {
        }
        data += slice;
        size -= slice;
    }
}

StreamFacts StreamCheck::finish()
{
    // Output the decoder still holds comes out without more input; a call that gives
    // none without ending the stream means the input stopped too early.
    decoder->stream.next_in = nullptr;
    decoder->stream.avail_in = 0;
    qint64 produced = 0;
    while (!stopped && step(produced)) {
        // A call that reaches the end marker makes step() return false even if it produced
        // nothing, so a whole stream does not get here.
        if (produced == 0) {
            facts.unpackError = QStringLiteral("the stream is cut short");
            break;
        }
    }
    stopped = true;
    facts.found = true;
    facts.packedMd5 = packedHash.result();
    facts.fileMd5 = fileHash.result();
    return facts;
}
