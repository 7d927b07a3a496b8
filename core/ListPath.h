#pragma once

#include <QString>

// Which paths an update list may name. Launchers refuse a whole list over one path
// that breaks this rule, so the publishing tool and its `verify` apply the very same
// one: this is its only definition.
//
// A path is relative to the program's folder; "\" counts as a separator and "/" comes
// back; empty and "." segments are dropped. Refused: an empty path, an absolute one
// ("/x", "\\server\x"), one with a drive ("c:x"), and one with a segment that could
// point anywhere else or mean something else on Windows, where lists are installed:
// made only of dots and spaces other than "." (Windows drops trailing dots and spaces,
// so ".. " or "..." would climb as well; climbing is refused even where it would stay
// inside, as "a/../b": a list has no honest use for it), ending in a dot or a space
// ("pelmora.exe." is the launcher), holding a character Windows does not allow in a
// name (":" opens a stream or a drive), or a device name (CON, NUL, COM1, ... with any
// extension). Such names are refused on every system.
namespace ListPath {

// Why `path` cannot be named in an update list, for an operator to read; empty when it
// can.
QString problem(const QString &path);

// `path` as a "/"-separated path inside the program's folder; null when problem() is
// not empty.
QString safeRelativePath(const QString &path);

// `path` as Windows compares names: "\" as "/", and every UTF-16 unit by its simple
// upper-case mapping, as NTFS's upcase table does (so "ß" is not "SS", and letters
// beyond the basic plane and the Kelvin sign keep their own identity). Two list paths
// whose safeRelativePath() have one windowsName() name one file there, wherever they
// are published (ListPathClashes finds them in a list).
QString windowsName(const QString &path);

} // namespace ListPath
