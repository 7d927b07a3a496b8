#pragma once

// The form of a path that Windows' file functions take at any length: absolute, with
// backslashes and the "\\?\" prefix ("\\?\UNC\server\share\..." for a network path).
// Without it those functions stop at MAX_PATH (260 characters) unless the program and
// the machine both allow long paths. The prefix also turns off the system's rewriting
// of names: "." and ".." are resolved here, and a name such as "CON" or one with a
// trailing dot is taken as it stands. Windows only (picked by platform/CMakeLists.txt).

#include <QString>

#include <string>

namespace LongPath {

// `path` absolute (against the working folder), cleaned and prefixed; empty for an
// empty path.
QString extended(const QString &path);

// The same as the wide-character text the file functions take.
std::wstring wide(const QString &path);

} // namespace LongPath
