#include "platform/ConfinedFile.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes the descriptor it holds when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    void reset(int newFd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = newFd;
    }
    int release()
    {
        const int kept = fd;
        fd = -1;
        return kept;
    }
    int get() const { return fd; }

private:
    int fd;
};

int openRetrying(int dirFd, const QByteArray &name, int flags)
{
    int fd;
    do
        fd = ::openat(dirFd, name.constData(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

namespace ConfinedFile {

Entry open(const QString &folder, const QString &relativePath)
{
    Entry entry;
    const QStringList segments = relativePath.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return entry;
    }

    // The folder itself may be reached through links: it is the caller's to choose.
    Descriptor dir(openRetrying(AT_FDCWD, QFile::encodeName(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return entry;
    // Each folder on the way is opened without following a link, so none can be
    // swapped for one that leads out between looking and opening.
    for (int i = 0; i + 1 < segments.size(); ++i) {
        const int next = openRetrying(dir.get(), QFile::encodeName(segments.at(i)),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return entry;
        dir.reset(next);
    }

    const QByteArray name = QFile::encodeName(segments.last());
    struct stat info {};
    if (::fstatat(dir.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode))
        return entry;
    entry.found = true;
    entry.modified = info.st_mtim.tv_sec;
    if (!S_ISREG(info.st_mode))
        return entry;
    entry.regular = true;

    // Non-blocking and no link: should the name have become a pipe or a link since it
    // was looked at, this neither waits nor leaves the folder; the check after
    // opening sees what was opened.
    Descriptor file(openRetrying(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (file.get() < 0 || ::fstat(file.get(), &opened) != 0)
        return entry;
    if (!S_ISREG(opened.st_mode) || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)
        return entry;
    // Reading a regular file never waits anyway; plain blocking reads from here on.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    entry.descriptor = file.release();
    return entry;
}

} // namespace ConfinedFile
