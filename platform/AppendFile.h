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
} // namespace AppendFile
