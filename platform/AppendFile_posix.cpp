#include "platform/AppendFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AppendFile {

namespace {

int openForAppend(const QString &path)
{
    // O_APPEND puts every write at the end in one step, whoever else writes.
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

bool writeAndClose(int fd, const QByteArray &bytes)
{
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += count;
    }
    ::close(fd);
    return written == bytes.size();
}

} // namespace

bool append(const QString &path, const QByteArray &bytes)
{
    const int fd = openForAppend(path);
    return fd >= 0 && writeAndClose(fd, bytes);
}

bool appendBounded(const QString &path, const QByteArray &bytes, qint64 bound, const QString &olderPath)
{
    const int fd = openForAppend(path);
    if (fd < 0)
        return false;
    struct stat opened = {};
    if (::fstat(fd, &opened) != 0 || opened.st_size < bound)
        return writeAndClose(fd, bytes);
    // Full. Whoever holds the lock on the full file decides, and only about the file
    // it holds: if the name already leads elsewhere, another process has moved it.
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    struct stat named = {};
    const bool stillNamed = ::stat(QFile::encodeName(path).constData(), &named) == 0 &&
                            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
    const bool moved =
        stillNamed && ::rename(QFile::encodeName(path).constData(), QFile::encodeName(olderPath).constData()) == 0;
    if (stillNamed && !moved)
        return writeAndClose(fd, bytes); // closing drops the lock
    // The new file starts with this process's line when it moved the full one.
    const bool written = append(path, bytes);
    ::close(fd);
    return written;
}

} // namespace AppendFile
