#pragma once

#include <QByteArray>
#include <QString>

// Appends to a file that other processes append to at the same time (the log that
// two launchers of one folder share): each call's bytes land whole at the end of the
// file, never over another process's, and the file is made when missing. The file
// is opened and closed again by every call, so what was written is the file's even
// if the process dies right after. False when the file could not be opened or not
// all bytes were written.
namespace AppendFile {
bool append(const QString &path, const QByteArray &bytes);

// append(), to a file that must not grow without bound: when the file has `bound`
// bytes or more, it first becomes `olderPath` (in place of what was there) and the
// bytes start a new file at `path`. Of the processes that find the file full at the
// same time, one moves it, and the others write to the file that took its place; a
// process that appends to the full file at that moment may still put its bytes at its
// end. A move that fails (a program holds the older file without sharing) leaves the
// bytes appended to the full file: nothing is lost for the bound.
bool appendBounded(const QString &path, const QByteArray &bytes, qint64 bound, const QString &olderPath);
} // namespace AppendFile
