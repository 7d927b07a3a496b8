#pragma once

#include <QByteArray>

// Inflates a zlib stream (with its zlib header) that came from outside, into at most
// `limit` bytes. A stream that would inflate to more, is cut short or is damaged gives
// false and leaves `out` empty; so does a lack of memory. Never throws.
//
// A few kilobytes of deflated zeros inflate to megabytes, so the limit is what bounds
// the memory an answer or a file can make the launcher take, not the stream's size.
bool inflateBounded(const QByteArray &stream, qint64 limit, QByteArray *out);
