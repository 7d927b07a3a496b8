#pragma once

#include <QHash>
#include <QString>

// Lines of one update list that Windows, where lists are installed, would take for one
// file: paths equal once "\" is "/", "." and empty segments are dropped and letter case
// is compared as NTFS does (ListPath::windowsName), and a file that another line needs
// as a folder ("data" beside "Data/x.txt"). Installing both could never leave both in
// place: every start would install them again, and a rollback could put back the wrong
// content. So launchers refuse such a list as they refuse a bad path, and the
// publishing tool and its `verify` refuse it as well, naming both lines.
class ListPathClashes {
public:
    struct Clash {
        int earlier = 0; // the line it clashes with, as given to add(); 0: none
        bool asFolder = false; // one of them names a file where the other needs a folder
    };

    // Notes `path` (one that ListPath::problem() accepts) of line `line`; the first
    // earlier line that it clashes with, if any.
    Clash add(const QString &path, int line);

    // An operator's sentence on a clash between `earlierPath` and `laterPath`.
    static QString describe(const Clash &clash, const QString &earlierPath, const QString &laterPath);

private:
    struct Name {
        int id = 0;         // for the names below it
        int fileLine = 0;   // the first line that names it as a file
        int folderLine = 0; // the first line that needs it as a folder
    };
    // By the id of the folder it is in (0: the program's folder), "/" and its
    // windowsName.
    QHash<QString, Name> names;
};
