#pragma once

#include <QString>

// Opening a file of a folder by a name that comes from outside (the configuration),
// so that no link on the way takes the reading anywhere else and nothing can make the
// opening itself wait: a pipe or a device is looked at, never opened.
namespace ConfinedFile {

struct Entry {
    // Something is there, reached without following a link. A link anywhere on the
    // way, the name itself included, counts as nothing.
    bool found = false;
    // It is a regular file (not a folder, pipe, device or socket).
    bool regular = false;
    // A read-only descriptor of that regular file, owned by the caller; -1 when it is
    // not one or cannot be opened (no permission).
    int descriptor = -1;
    // Its last modification in seconds since 1970 (UTC), when found.
    qint64 modified = 0;
};

// `relativePath` is inside `folder`: segments joined by "/", none empty, "." or "..".
// Anything else is found as nothing.
Entry open(const QString &folder, const QString &relativePath);

} // namespace ConfinedFile
