#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

// One line of a served update list.
struct ServedEntry {
    QByteArray fileMd5;   // 16 bytes when the field held 32 hex digits, else empty
    QByteArray packedMd5; // likewise
    qint64 packedSize = -1;   // -1 when the field is not a whole number
    qint64 unpackedSize = -1; // the fifth field; -1 when absent or not a whole number
    QString path;             // field 4 as written, trimmed
    QByteArray indexId;       // the sixth field: the 32 bytes of a chunk index id, or empty
    int line = 0;             // counted from 1
};

// Reads an update list as a server serves it: UTF-8 lines ending in a line feed,
// fields separated by ";", every field trimmed. Launchers read the first four fields;
// the fifth, the file's unpacked size, is written by this tool and read here when
// present, and so is the sixth, the id of the file's chunk index (64 lower-case hex
// digits). Unlike a launcher, which stops at the first bad line, this reader goes on
// and names every bad line, so one run of `verify` says everything that is wrong.
class ServedList {
public:
    // Splits `bytes` into entries; problems() names the lines that are not usable.
    explicit ServedList(const QByteArray &bytes);

    const QVector<ServedEntry> &entries() const { return lines; }
    QStringList problems() const { return faults; }

    // The entry whose path is `path`, or null.
    const ServedEntry *find(const QString &path) const;
    // Entries with this file MD5, those with `preferredPath` first.
    QVector<const ServedEntry *> withContent(const QByteArray &fileMd5, const QString &preferredPath) const;

    // Why `path` cannot name a file below the profile folder (empty when it can): a
    // list that climbs out of the profile must not make a tool read or link outside it,
    // and a path the launchers' rule refuses (core/ListPath.h) makes them refuse the list.
    static QString pathProblem(const QString &path);

private:
    QVector<ServedEntry> lines;
    QHash<QString, int> byPath;
    QMultiHash<QByteArray, int> byContent;
    QStringList faults;
};
