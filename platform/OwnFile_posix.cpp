#include "platform/OwnFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// O_NONBLOCK keeps the opening of a pipe or a device from waiting; O_NOFOLLOW refuses a
// link as the name itself. What was opened is checked by its descriptor, never by name.
constexpr int guarded = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

int openRetrying(const QString &path, int flags, mode_t mode = 0)
{
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do
        fd = ::open(name.constData(), flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Keeps `fd` when `accept` holds for what it is, back in blocking mode; closes it otherwise.
template<typename Accept>
int keepIf(int fd, Accept accept)
{
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !accept(info)) {
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

} // namespace

namespace OwnFile {

Content read(const QString &path, qint64 maxBytes)
{
    Content content;
    const int opened = openRetrying(path, O_RDONLY | guarded);
    if (opened < 0) {
        content.status = errno == ENOENT || errno == ENOTDIR ? ReadStatus::Absent : ReadStatus::Refused;
        return content;
    }
    content.status = ReadStatus::Refused;
    qint64 size = 0;
    const int fd = keepIf(opened, [maxBytes, &size](const struct stat &info) {
        size = info.st_size;
        return size <= maxBytes;
    });
    if (fd < 0)
        return content;
    // One byte more than it had tells a file that grew since it was looked at.
    QByteArray bytes(int(size + 1), Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return content;
        }
        if (got == 0 || (total += got) == bytes.size())
            break;
    }
    ::close(fd);
    if (total > size)
        return content;
    bytes.truncate(int(total));
    content.bytes = bytes;
    content.status = ReadStatus::Read;
    return content;
}

int openForReading(const QString &path, bool followLink)
{
    const int flags = O_RDONLY | (followLink ? guarded & ~O_NOFOLLOW : guarded);
    return keepIf(openRetrying(path, flags), [](const struct stat &) { return true; });
}

int create(const QString &path)
{
    return keepIf(openRetrying(path, O_RDWR | O_CREAT | O_EXCL | guarded, 0644),
                  [](const struct stat &) { return true; });
}

int reopen(const QString &path)
{
    return keepIf(openRetrying(path, O_RDWR | guarded), [](const struct stat &info) {
        return info.st_nlink == 1 && info.st_uid == ::geteuid();
    });
}

} // namespace OwnFile
