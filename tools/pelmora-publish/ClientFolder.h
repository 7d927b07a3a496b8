#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// One file of the client as the update list will name it.
struct ClientFile {
    QString relativePath; // "/"-separated, relative to the client folder
    QByteArray listPath;  // relativePath in UTF-8: the bytes written in the list and its sort key
    QString sourcePath;   // where to read the content (a symbolic link is read through)
};

// The files of a game client folder, every one of them, sorted by the bytes of their
// list path.
//
// Hidden files count. A symbolic link to a file inside the folder is published as a
// file of its own with the target's content. A link to a folder is an error, as are a
// link that leads outside, a broken link, and anything that is neither a file nor a
// folder: every real folder is walked once, under its own name. So is a path the list cannot carry: one holding ";"
// or a line break, one that starts or ends with white space (the launcher trims the
// field), a name that is not valid UTF-8, or a path the launchers' own rule refuses
// (core/ListPath.h: a device name such as CON.txt, a ":", a name ending in a dot, ...;
// one such line makes every launcher refuse the whole list), and two paths that would
// be one on Windows ("Data/x.txt" and "data/X.txt", "data\x.txt" and "data/x.txt",
// a file "data" and a folder "Data": core/ListPathClashes.h). Empty folders cannot be
// expressed in the list; each one is reported as a warning.
class ClientFolder {
public:
    explicit ClientFolder(const QString &path);

    // False when the folder is missing or one of its entries cannot be published;
    // errors() then names every such entry.
    bool scan();

    const QVector<ClientFile> &files() const { return found; }
    QString canonicalPath() const { return root; }
    QStringList errors() const { return problems; }
    QStringList warnings() const { return notes; }

private:
    void scanFolder(const QString &folderPath, const QString &prefix);
    void addFile(const QString &sourcePath, const QString &relativePath);
    bool isInside(const QString &canonical) const;

    QString path;
    QString root;
    QVector<ClientFile> found;
    QStringList problems;
    QStringList notes;
};
