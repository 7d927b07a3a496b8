/*
 * Holds a file through the immutable flag of its inode. The flag belongs to the file, not to this
 * process, so it stays set until release() or the destructor clears it.
 */
#include "support/HeldFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Sets or clears the immutable mark; 0 or the errno of the call that failed.
int markImmutable(const QString &path, bool on)
{
    // O_NONBLOCK keeps the open from waiting, as it would on a pipe without a writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int flags = 0;
    int error = 0;
    // Read first so that the file's other flags are written back unchanged.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        error = errno;
    } else {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            error = errno;
    }
    ::close(fd);
    return error;
}

} // namespace

HeldFile::HeldFile(const QString &path) : path(path)
{
    if (const int error = markImmutable(path, true))
        why = QStringLiteral("cannot mark %1 immutable: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
    else
        holding = true;
}

HeldFile::~HeldFile()
{
    release();
}

void HeldFile::release()
{
    // The exchange lets just one caller clear the mark when release() and the destructor meet.
    if (holding.exchange(false))
        markImmutable(path, false);
}
