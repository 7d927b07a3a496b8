#include "core/ChunkCodec.h"

#include "core/ContentChunker.h"

#include <zstd.h>

namespace {

// A chunk is at most 256 KiB, so its frame never needs a larger window; a frame that
// asks for more is not one of ours.
constexpr int maxWindowLog = 20;

} // namespace

struct ChunkCodec::Contexts {
    ZSTD_DCtx *decoder = nullptr;
    ZSTD_CCtx *encoder = nullptr;
    ~Contexts()
    {
        ZSTD_freeDCtx(decoder);
        ZSTD_freeCCtx(encoder);
    }
};

ChunkCodec::ChunkCodec() : contexts(std::make_unique<Contexts>()) {}

ChunkCodec::~ChunkCodec() = default;

bool ChunkCodec::decode(const char *packed, qint64 packedLength, char *out, qint64 rawLength)
{
    if (packedLength <= 0 || rawLength <= 0 || rawLength > ContentChunker::maxSize)
        return false;
    if (!contexts->decoder) {
        contexts->decoder = ZSTD_createDCtx();
        if (!contexts->decoder)
            return false;
        ZSTD_DCtx_setParameter(contexts->decoder, ZSTD_d_windowLogMax, maxWindowLog);
    }
    // Exactly one frame, and the whole input is that frame: a second frame appended
    // would otherwise be decoded too.
    if (ZSTD_findFrameCompressedSize(packed, size_t(packedLength)) != size_t(packedLength))
        return false;
    const unsigned long long declared = ZSTD_getFrameContentSize(packed, size_t(packedLength));
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != (unsigned long long)rawLength)
        return false;
    const size_t written =
        ZSTD_decompressDCtx(contexts->decoder, out, size_t(rawLength), packed, size_t(packedLength));
    return !ZSTD_isError(written) && written == size_t(rawLength);
}

QByteArray ChunkCodec::encode(const char *raw, qint64 length, int level)
{
    if (!contexts->encoder) {
        contexts->encoder = ZSTD_createCCtx();
        if (!contexts->encoder)
            return QByteArray();
    }
    ZSTD_CCtx_reset(contexts->encoder, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(contexts->encoder, ZSTD_c_compressionLevel, qBound(minLevel, level, maxLevel));
    ZSTD_CCtx_setParameter(contexts->encoder, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(contexts->encoder, ZSTD_c_checksumFlag, 0);
    QByteArray out(int(ZSTD_compressBound(size_t(length))), Qt::Uninitialized);
    const size_t written = ZSTD_compress2(contexts->encoder, out.data(), size_t(out.size()), raw, size_t(length));
    if (ZSTD_isError(written))
        return QByteArray();
    out.resize(int(written));
    return out;
}
