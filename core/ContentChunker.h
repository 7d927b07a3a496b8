#pragma once

#include <QtGlobal>

// Where the content of a file says its chunks end: a gear rolling hash over the last
// 64 bytes (FastCDC with normalised chunk sizes). A boundary depends only on the bytes
// just before it, so inserting or removing bytes moves only the boundaries near the
// change; everything after it is cut as before and its chunks are found again.
//
// The boundaries are part of the published format: the publisher cuts with this rule
// and launchers cut their installed files with it to find the chunks they already
// have. The table and the masks must never change.
class ContentChunker {
public:
    static constexpr qint64 minSize = 16 * 1024;
    static constexpr qint64 averageSize = 64 * 1024;
    static constexpr qint64 maxSize = 256 * 1024;

    // The length of the chunk that starts at `data`: at most maxSize, and at most
    // `length`. The caller passes at least maxSize bytes unless `length` is all that
    // is left of the input.
    static qint64 cut(const unsigned char *data, qint64 length);
};
