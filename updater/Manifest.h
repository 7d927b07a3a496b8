#pragma once

#include "core/AppInfo.h"
#include "core/ListPath.h"

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QVector>

class QSettings;

// What the update server publishes for one game project, and what the launcher keeps
// between runs to avoid asking again.
//
// Under the update directory of the server, a project's resources live below its
// profile (project id + "_bz"): "<profile>.hash" holds the MD5 of the list as hex
// text, "<profile>.list" names every client file, and "<profile>/<path>" is one client
// file compressed as a bzip2 stream. A profile may also serve files as chunks: a list
// line then names the file's chunk index, "<profile>.chunks/<id>.idx" (ChunkIndex,
// ChunkedBuild); the streams are there all the same. MD5 digests are 16 raw bytes inside the program
// and 32 lower-case hex digits everywhere else.
namespace Manifest {

inline constexpr char updateDirectory[] = "/ov/pelmora/";
inline constexpr char profileSuffix[] = "_bz";
inline constexpr char hashFileName[] = ".hash";
inline constexpr char listFileName[] = ".list";
inline constexpr char cacheDirName[] = "update_cache";
inline constexpr char chunksFolder[] = ".chunks/";
// The list entry that is the launcher itself (matched without regard to case).
inline constexpr const char *launcherEntryName = AppInfo::executableName;

// Group of the launcher's per-user store ("Vorlix"/"Pelmora") that holds one fast-check
// entry per project, keyed by the project id.
inline constexpr char fastCheckGroup[] = "update cache";
inline constexpr char fastCheckDateFormat[] = "yyyyMMdd";

inline constexpr char hashMissingText[] = "Файл .hash не скачан!";
inline constexpr char listChecksumText[] = "Контрольная сумма не совпадает! .list";
inline constexpr char listFormatText[] = "Не правильный формат файла .list";

// One line of the list.
struct ListEntry {
    QByteArray fileHash;   // MD5 of the installed content (may be empty: the file object refuses it)
    QByteArray packedHash; // MD5 of the downloaded bzip2 stream (may be empty, likewise)
    qint64 size = 0;       // bytes to download; 0 when the field is not a number
    qint64 unpackedSize = -1; // the installed file's size from an optional fifth field; -1 without one
    QByteArray chunkIndexId; // 64 lower-case hex digits from an optional sixth field: the file's chunk index; empty without one
    QString name;          // the path field as written: the download address, messages and records use it
    QString path;          // where it goes: relative to the program's folder, "/"-separated, never leaving it
};

// Hex digits (either case) read pairwise from the end of the text; every other
// character is skipped, and a digit left over at the start is a byte of its own.
// Hashes are always compared in this decoded form, never as text.
QByteArray decodeHex(const QByteArray &text);

// The remote hash from a downloaded .hash body. Throws Error(hashMissingText, report)
// for an empty body.
QByteArray readHashFile(const QByteArray &body);

// The entries of a downloaded .list body, in list order. Throws Error(listChecksumText,
// report) when the MD5 of the body differs from `remoteHash`, and Error(listFormatText,
// report) when any line is bad: fewer than four ";"-separated fields (so also a blank
// line, or an empty line after the last one), a path that safeRelativePath()
// refuses, or a path that names on Windows the file of an earlier line or the folder it
// needs (core/ListPathClashes.h). Either way nothing of the list is returned. With
// `noSelfUpdate` the launcher's own entry is left out. An empty body is a valid list without entries.
QVector<ListEntry> readListFile(const QByteArray &body, const QByteArray &remoteHash, bool noSelfUpdate);
// The two halves of readListFile: the checksum (throws Error(listChecksumText, report)),
// then the lines (throws Error(listFormatText, report) at the first bad one).
void checkListFile(const QByteArray &body, const QByteArray &remoteHash);
QVector<ListEntry> readListLines(const QByteArray &body, bool noSelfUpdate);
// readListLines() for lists too long to hold as entries: checks every line the same
// way (and throws the same), and gives the offset in `body` of each entry's line
// instead of the entry, so that a list holds four bytes an entry beside its text.
// readListEntry() reads one of them again.
QVector<int> readListOffsets(const QByteArray &body, bool noSelfUpdate);
ListEntry readListEntry(const QByteArray &body, int offset);

// A list path as a path inside the program's folder, or null for one that launchers
// refuse (core/ListPath.h has the rule; the publishing tool applies the same one).
using ListPath::safeRelativePath;

// The absolute path of the update_cache directory beside the executable.
QString updateCacheDir();

// The update profile of a project: its id followed by "_bz".
QString updateProfile(const QString &projectId);

// The address of one resource of a profile, without query: `serverUrl` (with or
// without a trailing "/") joined to "ov/pelmora/" by exactly one "/", then the profile
// and `name` (".hash", ".list" or "/" + a list path). The profile and the name are
// percent-encoded, "/" kept, so that spaces, non-ASCII letters, "#", "?" or "%" in
// a path stay part of the path.
QString updateResourceUrl(const QString &serverUrl, const QString &profile, const QString &name);

// The fast-check entry of a project. `store` is the launcher's per-user store already
// switched into fastCheckGroup (the update driver keeps one open that way for its
// whole life). The value is the hash as 32 lower-case hex digits followed by the date
// of the check as "yyyyMMdd".
//
// readFastCheckHash: the stored hash, decoded, when the entry is dated `today`;
// empty when the entry is missing, empty, or has any other or an unreadable date.
QByteArray readFastCheckHash(QSettings &store, const QString &projectId, const QDate &today);
// Records that a complete check against `remoteHash` found nothing to download today.
void writeFastCheckEntry(QSettings &store, const QString &projectId, const QByteArray &remoteHash,
                         const QDate &today);

} // namespace Manifest
