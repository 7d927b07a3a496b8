#pragma once

#include <QByteArray>
#include <QtGlobal>

// The byte range an answer says it carries ("Content-Range: bytes 0-99/1000"), and
// whether it carries it as sent (no Content-Encoding but identity): byte positions in
// an encoded answer are positions in something else.
struct ContentRange {
    qint64 first = 0;
    qint64 last = 0;
    qint64 total = 0;

    // False unless `header` is exactly "bytes <first>-<last>/<total>" with first <=
    // last < total, each at most 18 digits.
    static bool parse(const QByteArray &header, ContentRange *range);
    static bool encoded(const QByteArray &contentEncoding);
};
