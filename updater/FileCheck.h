#pragma once

#include <QByteArray>
#include <QString>

class QThreadPool;

// The first look at a list entry: is the installed file already right, and if not,
// does a verified copy of the new one already wait in update_cache? A copy that is
// there but wrong is deleted, so that nothing mistakes it for a verified one; one that
// cannot be read counts as absent and is replaced by the next copy written.
//
// The digests are taken on a pool shared by every entry of the process (see pool()).
class FileCheck {
public:
    struct Result {
        QByteArray localHash; // MD5 of the installed file; empty if missing or unreadable
        bool cachedCopyValid = false;
    };

    // Any thread: the installed file's MD5 and, when that is not `fileHash`, the
    // validity of the cached copy.
    static Result run(const QString &installedPath, const QString &cachedPath, const QByteArray &fileHash);

    // MD5 of a file's content; empty when it is missing or cannot be read.
    static QByteArray md5OfFile(const QString &path);

    // The shared pool, made on first use on the GUI thread; it goes with the
    // application object and outlives every entry, so results are sent by way of it.
    static QThreadPool *pool();

private:
    static bool hasValidCachedCopy(const QString &path, const QByteArray &fileHash);
};
