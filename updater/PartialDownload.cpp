#include "updater/PartialDownload.h"

#include "net/ContentRange.h"
#include "net/UrlReq.h"
#include "platform/FileTransfer.h"
#include "platform/OwnFile.h"
#include "updater/CacheFileWriter.h"
#include "updater/UnpackStream.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace {

// The parts held by the file objects of this process (GUI thread only).
QSet<QString> &claimedParts()
{
    static QSet<QString> claimed;
    return claimed;
}

constexpr char packedKey[] = "packedHash";
constexpr char lengthKey[] = "length";
constexpr char etagKey[] = "etag";
constexpr char lastModifiedKey[] = "lastModified";

// A decimal header value that fits in 64 bits; -1 when absent or anything else.
qint64 decimal(const QByteArray &text)
{
    static const QRegularExpression digits(QStringLiteral("^\\d{1,18}$"));
    const QString value = QString::fromLatin1(text.trimmed());
    return digits.match(value).hasMatch() ? value.toLongLong() : -1;
}

// Content-Encoding other than none: the body is not the resource's bytes, so ranges
// of it mean nothing here.
bool isEncoded(const UrlReq &request)
{
    return ContentRange::encoded(request.replyHeader("Content-Encoding"));
}

// Parts of this process that could not be removed (GUI thread only): whatever is
// under their names is not known to be what their records say.
QSet<QString> &stuckParts()
{
    static QSet<QString> stuck;
    return stuck;
}

bool gone(const QString &path)
{
    const QFileInfo info(path);
    return !info.exists() && !info.isSymLink();
}

} // namespace

PartialDownload::PartialDownload(const QString &cacheDir, const QByteArray &fileHash, const QByteArray &packedHash,
                                 qint64 listedSize)
    : basePath(cacheDir + QLatin1Char('/') + QString::fromLatin1(fileHash.toHex())), packedHash(packedHash),
      listedSize(listedSize)
{
    QSet<QString> &claimed = claimedParts();
    if (!claimed.contains(basePath)) {
        claimed.insert(basePath);
        owner = true;
    }
}

PartialDownload::~PartialDownload()
{
    if (owner)
        claimedParts().remove(basePath);
}

QString PartialDownload::partPath() const
{
    return basePath + QLatin1String(partSuffix);
}

QString PartialDownload::recordPath() const
{
    return basePath + QLatin1String(recordSuffix);
}

qint64 PartialDownload::readKept()
{
    keptBytes = 0;
    record = Record();
    if (!usable())
        return 0;
    const QFileInfo part(partPath());
    if (gone(partPath()) && gone(recordPath()))
        return 0;
    Record found;
    // A part needs its record, for the same packed file of the listed size, and must be
    // shorter than the whole; a part as long as the whole did not pass its check, or it
    // would be gone.
    const bool fits = !part.isSymLink() && part.isFile() && readRecord(&found) && found.packedHash == packedHash &&
                      (listedSize <= 0 || found.length == listedSize) && part.size() > 0 &&
                      part.size() < found.length;
    // And it is still the file this installation made: appending to a file that has
    // another name too would write into that other file.
    QFile own;
    const int descriptor = fits ? OwnFile::reopen(partPath()) : -1;
    if (descriptor < 0 || !own.open(descriptor, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        discard();
        return 0;
    }
    record = found;
    keptBytes = part.size();
    return keptBytes;
}

void PartialDownload::addRangeHeaders(UrlReq &request) const
{
    if (keptBytes <= 0)
        return;
    request.setRawHeader("Range", "bytes=" + QByteArray::number(keptBytes) + '-');
    // A server that knows If-Range sends the whole new resource at once when it has
    // changed, instead of a rest that would be refused. Only strong validators count.
    if (!record.etag.isEmpty() && !record.etag.startsWith("W/"))
        request.setRawHeader("If-Range", record.etag);
    else if (!record.lastModified.isEmpty())
        request.setRawHeader("If-Range", record.lastModified);
}

bool PartialDownload::continues(const UrlReq &request) const
{
    if (keptBytes <= 0 || request.status() != 206 || isEncoded(request))
        return false;
    ContentRange range;
    if (!ContentRange::parse(request.replyHeader("Content-Range"), &range))
        return false;
    if (range.first != keptBytes || range.last != record.length - 1 || range.total != record.length)
        return false;
    const qint64 length = decimal(request.replyHeader("Content-Length"));
    if (length >= 0 && length != range.total - range.first)
        return false;
    return sameValidator(record.etag, request.replyHeader("ETag").trimmed()) &&
           sameValidator(record.lastModified, request.replyHeader("Last-Modified").trimmed());
}

bool PartialDownload::sameValidator(const QByteArray &kept, const QByteArray &answered)
{
    // A validator the resource had must still be there, unchanged; one it did not have
    // tells nothing.
    return kept.isEmpty() || kept == answered;
}

bool PartialDownload::startOver(const UrlReq &request)
{
    if (!usable() || !discard() || request.status() != 200 || isEncoded(request))
        return false;
    Record fresh;
    fresh.packedHash = packedHash;
    fresh.length = decimal(request.replyHeader("Content-Length"));
    fresh.etag = request.replyHeader("ETag").trimmed();
    fresh.lastModified = request.replyHeader("Last-Modified").trimmed();
    if (fresh.length < minimumSize || fresh.etag.size() > maxValidatorLength ||
        fresh.lastModified.size() > maxValidatorLength)
        return false;
    // Not the listed file, or more than the disk can spare: its bytes go through memory.
    if ((listedSize > 0 && fresh.length != listedSize) ||
        !CacheFileWriter::hasRoom(partPath(), fresh.length, UnpackStream::freeSpaceReserve))
        return false;
    if (!writeRecord(fresh)) {
        discard();
        return false;
    }
    record = fresh;
    keptBytes = 0;
    return true;
}

bool PartialDownload::usable() const
{
    return owner && !stuckParts().contains(basePath);
}

bool PartialDownload::discard()
{
    keptBytes = 0;
    if (!owner)
        return true;
    // The part first: a record without its part describes nothing.
    QFile::remove(partPath());
    QFile::remove(recordPath());
    if (gone(partPath()) && gone(recordPath()))
        return true;
    stuckParts().insert(basePath);
    return false;
}

bool PartialDownload::readRecord(Record *found) const
{
    const OwnFile::Content content = OwnFile::read(recordPath(), maxRecordSize);
    if (content.status != OwnFile::ReadStatus::Read)
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(content.bytes);
    if (!document.isObject())
        return false;
    const QJsonObject object = document.object();
    found->packedHash = QByteArray::fromHex(object.value(QLatin1String(packedKey)).toString().toLatin1());
    found->length = static_cast<qint64>(object.value(QLatin1String(lengthKey)).toDouble(-1));
    found->etag = object.value(QLatin1String(etagKey)).toString().toLatin1();
    found->lastModified = object.value(QLatin1String(lastModifiedKey)).toString().toLatin1();
    return found->packedHash.size() == 16 && found->length > 0 && found->etag.size() <= maxValidatorLength &&
           found->lastModified.size() <= maxValidatorLength;
}

bool PartialDownload::writeRecord(const Record &fresh) const
{
    QJsonObject object;
    object.insert(QLatin1String(packedKey), QString::fromLatin1(fresh.packedHash.toHex()));
    object.insert(QLatin1String(lengthKey), static_cast<double>(fresh.length));
    object.insert(QLatin1String(etagKey), QString::fromLatin1(fresh.etag));
    object.insert(QLatin1String(lastModifiedKey), QString::fromLatin1(fresh.lastModified));
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // Whole or not at all after a kill; not synced to the disk: after a power cut a
    // damaged record is refused, and a damaged part fails the packed digest.
    const QString temporary = recordPath() + QLatin1String(".new");
    // Made new: whatever had the name (a pipe would hold the opening) goes first.
    QFile::remove(temporary);
    QFile file;
    const int descriptor = OwnFile::create(temporary);
    if (descriptor < 0 || !file.open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        file.close();
        QFile::remove(temporary);
        return false;
    }
    file.close();
    if (FileTransfer::replace(temporary, recordPath()) != 0) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}
