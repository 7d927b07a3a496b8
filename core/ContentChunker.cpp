#include "core/ContentChunker.h"

#include <array>
#include <cstdint>

namespace {

// 256 fixed pseudo-random words (splitmix64 from a fixed seed): the gear table.
constexpr std::array<std::uint64_t, 256> makeGear()
{
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x5045'4c4d'4f52'4131ULL;
    for (auto &word : table) {
        state += 0x9e37'79b9'7f4a'7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11ebULL;
        word = z ^ (z >> 31);
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> gear = makeGear();

// The hash's top bits, which every one of the last 64 bytes has shifted through. Before
// the average size a boundary needs 18 zero bits, after it 14: sizes cluster round the
// average instead of spreading out geometrically from the minimum.
constexpr std::uint64_t strictMask = ~std::uint64_t(0) << (64 - 18);
constexpr std::uint64_t looseMask = ~std::uint64_t(0) << (64 - 14);

} // namespace

qint64 ContentChunker::cut(const unsigned char *data, qint64 length)
{
    if (length <= minSize)
        return length;
    const qint64 end = length < maxSize ? length : maxSize;
    const qint64 normal = end < averageSize ? end : averageSize;
    std::uint64_t hash = 0;
    // The first bytes of the minimum only prime the hash (the last 64 count).
    qint64 i = minSize - 64;
    for (; i < minSize; ++i)
        hash = (hash << 1) + gear[data[i]];
    for (; i < normal; ++i) {
        hash = (hash << 1) + gear[data[i]];
        if (!(hash & strictMask))
            return i + 1;
    }
    for (; i < end; ++i) {
        hash = (hash << 1) + gear[data[i]];
        if (!(hash & looseMask))
            return i + 1;
    }
    return end;
}
