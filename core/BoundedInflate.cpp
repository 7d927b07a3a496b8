#include "core/BoundedInflate.h"

#include <zlib.h>

#include <algorithm>
#include <new>

bool inflateBounded(const QByteArray &stream, qint64 limit, QByteArray *out)
{
    out->clear();
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;

    bool ok = false;
    try {
        QByteArray text;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.constData()));
        z.avail_in = uInt(stream.size());
        // Grown as the output really arrives, never to what the stream claims.
        qint64 capacity = std::min<qint64>(limit, std::max<qint64>(4096, 4 * qint64(stream.size())));
        for (;;) {
            // One byte beyond the limit tells "exactly the limit" from "more".
            const qint64 wanted = std::min<qint64>(capacity, limit + 1);
            text.resize(int(wanted));
            z.next_out = reinterpret_cast<Bytef *>(text.data()) + z.total_out;
            z.avail_out = uInt(wanted - qint64(z.total_out));
            const int status = inflate(&z, Z_NO_FLUSH);
            if (qint64(z.total_out) > limit)
                break;
            if (status == Z_STREAM_END) {
                text.resize(int(z.total_out));
                *out = text;
                ok = true;
                break;
            }
            if (status != Z_OK && status != Z_BUF_ERROR)
                break; // damaged
            if (z.avail_out != 0)
                break; // the input ran out before the stream's end
            if (wanted > limit)
                break;
            capacity = std::min<qint64>(limit + 1, capacity * 2);
        }
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    inflateEnd(&z);
    return ok;
}
