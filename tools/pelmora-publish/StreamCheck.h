#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <memory>

// What one served stream turned out to be.
struct StreamFacts {
    bool found = false;  // the stream could be read at all
    QString readError;   // why not, or why reading stopped early
    QByteArray packedMd5;
    qint64 packedSize = 0;
    bool complete = false; // the bzip2 stream reached its end marker
    QString unpackError;   // what bzip2 said when it was not complete
    QByteArray fileMd5;    // of the unpacked bytes
    qint64 fileSize = 0;
    bool oversized = false; // unpacking was stopped past the size the list gave
};

// Checks one bzip2 stream fed in pieces of any size: the MD5 and length of the packed
// bytes, and, unpacking it as it arrives, the MD5 and length of the content. Memory
// stays small whatever the sizes. Unpacking stops once the content outgrows
// `maxFileSize` (the list's word for it; -1: no bound), so a stream that unpacks
// without end costs no more than the list allowed. Not thread-safe; one stream each.
class StreamCheck {
public:
    explicit StreamCheck(qint64 maxFileSize);
    ~StreamCheck();
    StreamCheck(const StreamCheck &) = delete;
    StreamCheck &operator=(const StreamCheck &) = delete;

    void feed(const char *data, qint64 size);
    // No more bytes: the facts, with `found` set.
    StreamFacts finish();

private:
    struct Decoder;

    // One call of the decompressor; false once unpacking has stopped for good.
    bool step(qint64 &produced);

    qint64 maxFileSize;
    std::unique_ptr<Decoder> decoder;
    QCryptographicHash packedHash{QCryptographicHash::Md5};
    QCryptographicHash fileHash{QCryptographicHash::Md5};
    StreamFacts facts;
    bool stopped = false; // end marker, error or size bound reached: no more unpacking
    QByteArray output;
};
