#pragma once

#include <QByteArray>
#include <QString>

class UrlReq;

// What a broken download of one update file leaves in update_cache for the next
// attempt or the next run, so that only the rest is fetched again.
//
// Two files, named after the file hash, that never pass for a verified copy:
// "<hash>.part", the packed bytes as they arrived (appended by the UnpackStream, so
// after a kill it is always a prefix of the resource), and "<hash>.resume", a small
// record of what they are a prefix of: the resource's length and validators (ETag,
// Last-Modified) and the packed MD5 that the list expected. The record is written
// (whole, then renamed into place) before the first byte goes to a fresh part, and
// the old part is removed before that, so a part is never described by the record
// of another resource.
//
// A continuation is asked for with a byte range from the end of the part, with
// If-Range, and taken only when the server answers with exactly that rest of the same
// resource (206, Content-Range from there to the same total, same validators).
// Anything else starts from byte 0. The packed MD5 over the whole download stays
// the final word, so a part spoiled in a way none of this can see costs one attempt.
//
// Two file objects of one process with the same file hash must not share a part: the
// first one holds the name (isOwner()) until it goes; the other downloads without
// keeping anything.
//
// What is kept is bounded: a part is only begun for an answer whose length is the
// list's size (when the list gives one) and leaves the free-space reserve of the cache's
// disk free (UnpackStream bounds its writing to both). A part is only continued when it
// can be a start of the listed file (shorter than the list's size and its record's
// length, the record made for that size), and when it is still the file this
// installation made: a regular file with no second name, of this user (OwnFile). A part
// or record that cannot be removed is never used again in this run, so that no answer
// can make a download ask again and again for the rest of the same part.
class PartialDownload {
public:
    static constexpr char partSuffix[] = ".part";
    static constexpr char recordSuffix[] = ".resume";
    // Downloads smaller than this are fetched again whole: keeping them would cost
    // more file operations than the bytes are worth.
    static constexpr qint64 minimumSize = 256 * 1024;
    // Bounds on what a server's headers may put into the record.
    static constexpr int maxValidatorLength = 256;
    static constexpr qint64 maxRecordSize = 4096;

    // `listedSize` is the download size the list gives (0 or less: it gives none).
    PartialDownload(const QString &cacheDir, const QByteArray &fileHash, const QByteArray &packedHash,
                    qint64 listedSize);
    ~PartialDownload();
    PartialDownload(const PartialDownload &) = delete;
    PartialDownload &operator=(const PartialDownload &) = delete;

    bool isOwner() const { return owner; }
    QString partPath() const;
    QString recordPath() const;

    // Reads what an earlier attempt kept: the number of bytes a request may continue
    // from, or 0 when nothing usable is kept (an unusable part and record are removed).
    qint64 readKept();
    qint64 kept() const { return keptBytes; }

    // Asks `request` for the rest from kept(), on the condition that the resource is
    // still the one the part belongs to.
    void addRangeHeaders(UrlReq &request) const;
    // The answer is the rest of the resource the part belongs to, from kept() on.
    bool continues(const UrlReq &request) const;
    // A whole answer (200) replaces what was kept: removes the part, and records this
    // answer for keeping if it can be continued later. Returns false when it will not
    // be kept (too small, no length, another length than the list's, too big for the
    // disk's free space, an encoded body, unreasonable validators, or the old part or
    // the record could not be removed or written).
    bool startOver(const UrlReq &request);
    // Removes the part and its record. False when either is still there afterwards; the
    // part is then never used again in this run.
    bool discard();

private:
    struct Record {
        QByteArray packedHash;
        qint64 length = -1;
        QByteArray etag;
        QByteArray lastModified;
    };

    bool readRecord(Record *record) const;
    bool writeRecord(const Record &record) const;
    static bool sameValidator(const QByteArray &kept, const QByteArray &answered);

    bool usable() const;

    QString basePath;
    QByteArray packedHash;
    qint64 listedSize;
    bool owner = false;
    qint64 keptBytes = 0;
    Record record;
};
