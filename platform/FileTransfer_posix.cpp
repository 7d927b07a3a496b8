#include "platform/FileTransfer.h"

#include "platform/FaultInjection.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The codes are errno values, taken right after the call that failed and before
// anything else (a clean-up call included) can change errno.

namespace FileTransfer {

namespace {

// Closes a descriptor when the scope ends; close() errors after a failure are moot.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    // Closes now and reports the result, which matters for the written file.
    int closeNow()
    {
        const int result = ::close(fd);
        fd = -1;
        return result == 0 ? 0 : errno;
    }

    int fd;
};

int writeAll(int fd, const char *data, ssize_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += written;
        size -= written;
    }
    return 0;
}

int copyContent(int source, int target)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            return 0;
        if (const int error = writeAll(target, buffer, got))
            return error;
    }
}

} // namespace

int rename(const QString &from, const QString &to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return errno;
    return 0;
}

int copy(const QString &from, const QString &to, const QString &temporary)
{
    Descriptor source(::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC));
    if (source.fd < 0)
        return errno;
    struct stat status;
    if (::fstat(source.fd, &status) != 0)
        return errno;

    const QByteArray target = QFile::encodeName(to);
    const QByteArray partName = QFile::encodeName(temporary);
    if (::unlink(partName.constData()) != 0 && errno != ENOENT)
        return errno;
    Descriptor part(::open(partName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (part.fd < 0)
        return errno;

    int error = 0;
    if (::fchmod(part.fd, status.st_mode & 07777) != 0)
        error = errno;
    if (!error)
        error = copyContent(source.fd, part.fd);
    if (!error)
        error = part.closeNow();
    if (!error)
        FaultInjection::copyWritten();
    if (!error && ::rename(partName.constData(), target.constData()) != 0)
        error = errno;
    if (error)
        ::unlink(partName.constData());
    return error;
}

int keepCopy(const QString &from, const QString &to)
{
    if (FaultInjection::hardLinksRefused())
        return EPERM;
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return errno;
    return 0;
}

bool linksUnsupported(int error)
{
    // Linux's vfat and exfat refuse link() with EPERM; other file systems without links
    // say so (EOPNOTSUPP), and a file at its file system's limit of names gives EMLINK.
    // (EPERM is also the answer of protected_hardlinks for another user's file; the
    // launcher's own files are never that.)
    return error == EPERM || error == EOPNOTSUPP || error == EMLINK;
}

int replace(const QString &from, const QString &to)
{
    // rename() takes the place of an existing target atomically.
    return rename(from, to);
}

namespace {

int syncPath(const QString &path, int flags, int (*sync)(int))
{
    Descriptor file(::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC));
    if (file.fd < 0)
        return errno;
    if (sync(file.fd) != 0)
        return errno;
    return 0;
}

} // namespace

int syncFile(const QString &path)
{
    return syncPath(path, O_RDONLY, ::fdatasync);
}

void startWriteBack(int handle)
{
#ifdef SYNC_FILE_RANGE_WRITE
    // Only queues the writes: errors surface at the sync that waits for them.
    ::sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(handle)
#endif
}

int syncFolder(const QString &path)
{
    return syncPath(path, O_RDONLY | O_DIRECTORY, ::fsync);
}

int syncFileSystem(const QString &path)
{
    return syncPath(path, O_RDONLY, ::syncfs);
}

int lastError()
{
    return errno;
}

void clearLastError()
{
    errno = 0;
}

bool isDiskFull(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

bool isHeld(int error)
{
    // A busy mount point or a running program's text (ETXTBSY: written while it runs),
    // and the refusals that an immutable or append-only mark (EPERM) or a folder's
    // permissions (EACCES) give while someone else, a backup or a package manager,
    // keeps them for a moment.
    return error == EBUSY || error == ETXTBSY || error == EACCES || error == EPERM;
}

} // namespace FileTransfer
