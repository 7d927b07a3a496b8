/*
 * Wraps libsodium's generic hash for the chunk transport, either in steps (construct, add(),
 * result()) or in one call with of(), and converts digests to and from hex and raw bytes. Both
 * ways of hashing prepare libsodium first.
 */
#include "core/ChunkHasher.h"

#include <cstring>

namespace {

void initialiseSodium()
{
    // Picks the fastest implementation this processor has; safe to call from any
    // thread and any number of times, but only the first call does anything.
    static const int ready = sodium_init();
    Q_UNUSED(ready);
}

} // namespace

ChunkHasher::ChunkHasher()
{
    initialiseSodium();
    // No key and the same length as in of(), so adding data piecewise gives the digest of() gives
    // for the whole.
    crypto_generichash_init(&state, nullptr, 0, digestBytes);
}

void ChunkHasher::add(const void *data, std::size_t length)
{
    crypto_generichash_update(&state, static_cast<const unsigned char *>(data), length);
}

ChunkDigest ChunkHasher::result()
{
    ChunkDigest digest;
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

ChunkDigest ChunkHasher::of(const void *data, std::size_t length)
{
    initialiseSodium();
    ChunkDigest digest;
    crypto_generichash(digest.data(), digest.size(), static_cast<const unsigned char *>(data), length, nullptr, 0);
    return digest;
}

QByteArray ChunkHasher::toHex(const ChunkDigest &digest)
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(digest.data()), int(digest.size())).toHex();
}

bool ChunkHasher::fromHex(const QByteArray &hex, ChunkDigest *digest)
{
    if (hex.size() != 2 * digestBytes)
        return false;
    // QByteArray::fromHex skips characters that are not hex digits, which would leave fewer than
    // 32 bytes for the copy below.
    for (char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    const QByteArray bytes = QByteArray::fromHex(hex);
    std::memcpy(digest->data(), bytes.constData(), digest->size());
    return true;
}

ChunkDigest ChunkHasher::fromBytes(const char *bytes)
{
    ChunkDigest digest;
    // No length comes in: `bytes` must point at 32 readable bytes.
    std::memcpy(digest.data(), bytes, digest.size());
    return digest;
}
