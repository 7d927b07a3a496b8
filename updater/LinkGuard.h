#pragma once

#include <QString>

// Symbolic links (and, where the system has them, junctions) inside the program's
// folder could carry the updater's renames, writes and deletes anywhere: a folder
// "data" that is a link to another place would have "data/x" written there. Every
// path the updater changes is looked at first; the folder the program lives in is
// trusted as it is.
class LinkGuard {
public:
    // The first component of `path` below `root` that is a link, as a path; empty when
    // there is none. `path` must lie inside `root`. Components that do not exist yet
    // are no links. With `includingLast` false the last component itself may be one:
    // a rename over a link replaces the link, and a rename of a link moves the link.
    static QString linkOnTheWay(const QString &root, const QString &path, bool includingLast);
};
