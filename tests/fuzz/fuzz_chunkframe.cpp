// One chunk's zstd frame as a pack may hold it: the first three bytes say the length the
// index gives the chunk, the rest is the frame. The output has exactly that room; the
// address sanitizer sees any write past it.
#include "core/ChunkCodec.h"
#include "core/ContentChunker.h"

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const qint64 rawLength = 1 + qint64((data[0] << 16) | (data[1] << 8) | data[2]) % ContentChunker::maxSize;
    static ChunkCodec codec; // kept between inputs, as a build keeps it between chunks
    const std::unique_ptr<char[]> out(new char[size_t(rawLength)]);
    codec.decode(reinterpret_cast<const char *>(data) + 3, qint64(size) - 3, out.get(), rawLength);
    return 0;
}
