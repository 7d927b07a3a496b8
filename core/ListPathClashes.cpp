/*
 * Keeps the names of a list's paths as a tree flattened into one hash, where the key joins the
 * parent's id and the name. add() walks down a path, reports the first clash on the way and still
 * records the rest for later lines.
 */
#include "core/ListPathClashes.h"

#include "core/ListPath.h"

#include <QStringList>

ListPathClashes::Clash ListPathClashes::add(const QString &path, int line)
{
    // One name at a time under the folder before it, so that a path costs its own
    // length only, however deep it goes.
    const QStringList segments = ListPath::windowsName(ListPath::safeRelativePath(path)).split(QLatin1Char('/'));
    Clash clash;
    int parent = 0;
    for (int i = 0; i < segments.size(); ++i) {
        Name &name = names[QString::number(parent) + QLatin1Char('/') + segments.at(i)];
        // size() already counts the entry just inserted, so ids start at 1 and 0 stays the
        // program's folder: "Data/x.txt" first makes "0/DATA" with id 1, then "1/X.TXT" with id 2.
        if (name.id == 0)
            name.id = names.size();
        if (i + 1 < segments.size()) {
            if (clash.earlier == 0 && name.fileLine != 0)
                clash = Clash{name.fileLine, true};
            if (name.folderLine == 0)
                name.folderLine = line;
        } else {
            if (clash.earlier == 0 && name.fileLine != 0)
                clash = Clash{name.fileLine, false};
            else if (clash.earlier == 0 && name.folderLine != 0)
                clash = Clash{name.folderLine, true};
            if (name.fileLine == 0)
                name.fileLine = line;
        }
        parent = name.id;
    }
    return clash;
}

QString ListPathClashes::describe(const Clash &clash, const QString &earlierPath, const QString &laterPath)
{
    return QStringLiteral("\"%1\" and \"%2\" %3 on Windows (names are compared there without regard to "
                          "letter case, with \"\\\" as \"/\")")
        .arg(earlierPath, laterPath,
             clash.asFolder ? QStringLiteral("need one name for a file and for a folder")
                            : QStringLiteral("name one file"));
}
