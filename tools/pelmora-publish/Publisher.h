#pragma once

#include "ClientFolder.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

// Writes the server side of one update profile below a web root:
//
//   <web-root>/ov/pelmora/<project-id>_bz.list   one line per file:
//                                                 md5;packed md5;packed size;path
//   <web-root>/ov/pelmora/<project-id>_bz.hash   the MD5 of the .list bytes, 32 hex digits
//   <web-root>/ov/pelmora/<project-id>_bz/<path> one bzip2 stream per file
//
// Hashes are lower-case hex; the .hash holds nothing else (no line feed). Every line of
// the .list ends with a line feed and nothing follows the last one; no files give an
// empty .list, whose .hash is the MD5 of no bytes.
//
// A launcher may fetch at any moment, so the order matters: first the streams, then the
// .list, then the .hash, each one written whole or not at all. Only then are the
// profile folder's files that the new list no longer names removed. A failure before
// the manifests leaves the old .list and .hash in place.
class Publisher {
public:
    static constexpr char updateDirectory[] = "ov/pelmora";
    static constexpr char profileSuffix[] = "_bz";

    Publisher(const QString &webRoot, const QString &projectId, int level, int jobs);

    // Why `projectId` cannot name a profile, or an empty text when it can.
    static QString projectIdProblem(const QString &projectId);

    // False on any failure; errors() then says what went wrong.
    bool publish(const ClientFolder &client);

    QStringList errors() const { return problems; }
    QString profilePath() const { return profileDir; }
    int fileCount() const { return files; }
    qint64 bytesIn() const { return totalIn; }
    qint64 bytesOut() const { return totalOut; }

private:
    bool prepareProfileFolder(const QString &clientRoot);
    bool clearWay(const QVector<ClientFile> &files);
    bool removeInTheWay(const QString &path);
    bool packAll(const QVector<ClientFile> &files, QByteArray &list);
    bool writeWhole(const QString &path, const QByteArray &bytes);
    bool removeStale(const QString &folder, const QString &prefix);

    int level;
    int jobs;
    QString manifestDir;
    QString profileDir;
    QSet<QString> publishedFiles;   // relative paths
    QSet<QString> publishedFolders; // relative paths of their folders
    QStringList problems;
    int files = 0;
    qint64 totalIn = 0;
    qint64 totalOut = 0;
};
