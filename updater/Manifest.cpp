#include "updater/Manifest.h"

#include "core/ChunkHasher.h"
#include "core/ListPathClashes.h"
#include "handover/Error.h"

#include <QCryptographicHash>
#include <QSettings>
#include <QStringList>
#include <QUrl>

namespace Manifest {

namespace {

constexpr int hashTextLength = 32;
constexpr int listFieldCount = 4;

Error listFormatError()
{
    return Error(QString::fromUtf8(listFormatText), true);
}

} // namespace

QByteArray decodeHex(const QByteArray &text)
{
    // QByteArray::fromHex walks from the end, skips non-digits and lets a lone leading
    // digit form its own byte: the rule every peer of the service decodes hashes by.
    return QByteArray::fromHex(text);
}

QByteArray readHashFile(const QByteArray &body)
{
    if (body.isEmpty())
        throw Error(QString::fromUtf8(hashMissingText), true);
    return decodeHex(body.trimmed());
}

QVector<ListEntry> readListFile(const QByteArray &body, const QByteArray &remoteHash, bool noSelfUpdate)
{
    checkListFile(body, remoteHash);
    return readListLines(body, noSelfUpdate);
}

void checkListFile(const QByteArray &body, const QByteArray &remoteHash)
{
    if (QCryptographicHash::hash(body, QCryptographicHash::Md5) != remoteHash)
        throw Error(QString::fromUtf8(listChecksumText), true);
}

namespace {

// One line without its line feed; false for the launcher's own entry under
// `noSelfUpdate`. Throws listFormatError() for a bad line, and with `clashes` for a line
// that names, as Windows sees it, a file or folder of an earlier line.
bool readLine(const QByteArray &line, bool noSelfUpdate, ListEntry *entry, ListPathClashes *clashes = nullptr,
              int number = 0)
{
    const QStringList fields = QString::fromUtf8(line).split(QLatin1Char(';'), Qt::KeepEmptyParts);
    if (fields.size() < listFieldCount)
        throw listFormatError();

    // The path decides where the file is written, and it comes from the network.
    const QString path = safeRelativePath(fields.at(3).trimmed());
    if (path.isNull())
        throw listFormatError();
    // On Windows both would land in one file, each start installing the other again.
    if (clashes && clashes->add(path, number).earlier != 0)
        throw listFormatError();
    if (noSelfUpdate && path.compare(QLatin1String(launcherEntryName), Qt::CaseInsensitive) == 0)
        return false;

    entry->fileHash = decodeHex(fields.at(0).trimmed().toLatin1());
    entry->packedHash = decodeHex(fields.at(1).trimmed().toLatin1());
    entry->size = fields.at(2).trimmed().toLongLong(); // 0 when not a number
    // Older launchers ignore anything after the path; publishers put the unpacked
    // size there, which bounds what a download may unpack to.
    if (fields.size() > listFieldCount) {
        bool ok = false;
        const qint64 unpacked = fields.at(listFieldCount).trimmed().toLongLong(&ok);
        if (ok && unpacked >= 0)
            entry->unpackedSize = unpacked;
    }
    // Then publishers that serve chunks put the id of the file's chunk index. A
    // field that is not one leaves the file to its stream, as before.
    if (fields.size() > listFieldCount + 1 && entry->unpackedSize >= 0) {
        ChunkDigest id;
        if (ChunkHasher::fromHex(fields.at(listFieldCount + 1).trimmed().toLatin1(), &id))
            entry->chunkIndexId = ChunkHasher::toHex(id);
    }
    entry->name = fields.at(3).trimmed();
    // Mostly the same text: shared, not held twice.
    entry->path = path == entry->name ? entry->name : path;
    return true;
}

QByteArray lineAt(const QByteArray &body, int offset)
{
    const int end = body.indexOf('\n', offset);
    return body.mid(offset, (end < 0 ? body.size() : end) - offset);
}

} // namespace

QVector<int> readListOffsets(const QByteArray &body, bool noSelfUpdate)
{
    // Lines are read to the end of the data: the line feed after the last line ends
    // that line, but one more line feed makes an empty line, which is a bad line.
    // They are taken one at a time, never all at once: a list may hold hundreds of
    // thousands of them.
    QVector<int> offsets;
    ListEntry entry;
    ListPathClashes clashes;
    int number = 0;
    for (int offset = 0; offset < body.size();) {
        const QByteArray line = lineAt(body, offset);
        if (readLine(line, noSelfUpdate, &entry, &clashes, ++number))
            offsets.append(offset);
        entry = ListEntry();
        offset += line.size() + 1;
    }
    offsets.squeeze();
    return offsets;
}

ListEntry readListEntry(const QByteArray &body, int offset)
{
    ListEntry entry;
    readLine(lineAt(body, offset), false, &entry);
    return entry;
}

QVector<ListEntry> readListLines(const QByteArray &body, bool noSelfUpdate)
{
    const QVector<int> offsets = readListOffsets(body, noSelfUpdate);
    QVector<ListEntry> entries;
    entries.reserve(offsets.size());
    for (const int offset : offsets)
        entries.append(readListEntry(body, offset));
    return entries;
}

QString updateCacheDir()
{
    return AppInfo::appFilePath(QLatin1String(cacheDirName));
}

QString updateProfile(const QString &projectId)
{
    return projectId + QLatin1String(profileSuffix);
}

QString updateResourceUrl(const QString &serverUrl, const QString &profile, const QString &name)
{
    QString base = serverUrl;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QByteArray keep("/");
    return base + QLatin1String(updateDirectory) +
           QString::fromLatin1(QUrl::toPercentEncoding(profile, keep)) +
           QString::fromLatin1(QUrl::toPercentEncoding(name, keep));
}

QByteArray readFastCheckHash(QSettings &store, const QString &projectId, const QDate &today)
{
    const QString value = store.value(projectId).toString();
    if (value.isEmpty())
        return QByteArray();
    const QDate checked = QDate::fromString(value.mid(hashTextLength), QLatin1String(fastCheckDateFormat));
    if (!checked.isValid() || checked != today)
        return QByteArray();
    return decodeHex(value.left(hashTextLength).toLatin1());
}

void writeFastCheckEntry(QSettings &store, const QString &projectId, const QByteArray &remoteHash,
                         const QDate &today)
{
    store.setValue(projectId, QString::fromLatin1(remoteHash.toHex()) +
                                  today.toString(QLatin1String(fastCheckDateFormat)));
}

} // namespace Manifest
