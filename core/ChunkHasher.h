#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <array>
#include <cstddef>

#include <sodium.h>

// BLAKE2b with a 256-bit result, the strong hash of the chunk transport: of every
// chunk, of the index parts that name them, of the packs. It is fast enough to hash
// everything an update writes (several hundred MB/s on one core, faster than MD5)
// and collision-resistant where MD5 is not, and libsodium, which the launcher
// already carries for its signatures, has it.
using ChunkDigest = std::array<unsigned char, 32>;

class ChunkHasher {
public:
    static constexpr int digestBytes = 32;

    ChunkHasher();
    void add(const void *data, std::size_t length);
    void add(const QByteArray &data) { add(data.constData(), std::size_t(data.size())); }
    // The digest of what was added; the hasher is spent afterwards.
    ChunkDigest result();

    static ChunkDigest of(const void *data, std::size_t length);
    static ChunkDigest of(const QByteArray &data) { return of(data.constData(), std::size_t(data.size())); }

    static QByteArray toHex(const ChunkDigest &digest);
    // 64 hex digits (either case) and nothing else; false otherwise.
    static bool fromHex(const QByteArray &hex, ChunkDigest *digest);
    static ChunkDigest fromBytes(const char *bytes);

private:
    crypto_generichash_state state;
};
