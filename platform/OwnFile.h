#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The files the updater makes for itself and reads back later (its install journal, the
// records and kept bytes of broken downloads, the verified copies in update_cache):
// whoever else can write in the program's folder can put anything under those names.
// So nothing here waits on what it opens (a named pipe, a device), follows a link, or
// takes anything but a regular file; and a file is only written on when it is new, or
// plainly still the one this installation made.
//
// Descriptors are C runtime ones, owned by the caller (QFile::open(int) with
// AutoCloseHandle takes them over); reads and writes on them are ordinary blocking
// ones, which a regular file never makes wait for long.
namespace OwnFile {

enum class ReadStatus {
    Read,    // the whole content is in `bytes`
    Absent,  // nothing has that name
    Refused, // something that is not a regular file, a link, too big, or unreadable
};

struct Content {
    ReadStatus status = ReadStatus::Absent;
    QByteArray bytes;
};

// Reads the regular file at `path` whole, when it holds at most `maxBytes`.
Content read(const QString &path, qint64 maxBytes);

// Opens the regular file at `path` for reading; -1 when there is none (a pipe, a
// device or a folder counts as none, and so does a link unless `followLink`: the game's
// own files may be links, the updater's never) or it cannot be opened.
int openForReading(const QString &path, bool followLink = false);

// Makes a new, empty file at `path` for reading and writing; -1 when anything already
// has that name (a link included) or the file cannot be made.
int create(const QString &path);

// Opens the existing file at `path` for reading and writing, to go on with it; -1
// unless it is a regular file reached without a link, with no other name (a hard link
// would carry the writes to a file elsewhere), owned by the user this process runs as.
int reopen(const QString &path);

} // namespace OwnFile
