#include "platform/NamedMutex.h"

#include "platform/RuntimeFolder.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// A named mutex here is an flock() on a lock file in the user's runtime folder, which
// belongs to this user alone (RuntimeFolder): nobody else can make, hold or remove the
// lock files, and the names of two users never meet. The kernel drops the lock with
// the last descriptor of the owning process, however the process ends; the descriptor
// is close-on-exec so that programs the launcher starts never inherit the ownership.

namespace {

// The lock file of `name`, or a null path and the reason in `problem`.
QString lockFilePath(const QString &name, QString &problem)
{
    const RuntimeFolder::Place place = RuntimeFolder::locate();
    if (place.state != RuntimeFolder::State::Ready) {
        problem = QStringLiteral("the runtime folder %1 %2").arg(place.path, place.problem);
        return QString();
    }
    const QString dir = place.path + QStringLiteral("/vorlix-mutex");
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
        problem = QStringLiteral("%1 cannot be made: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }
    QString safe = name;
    // Windows names may carry a namespace ("Local\\name"); slashes must not become folders.
    safe.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    return dir + QLatin1Char('/') + safe + QStringLiteral(".lock");
}

// Only a plain file of this user's counts as the lock; a link or a device is never
// opened as one (and a fifo never blocks the open).
int openLockFile(const QString &path, QString &problem)
{
    if (path.isEmpty())
        return -1;
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        problem = QStringLiteral("%1 cannot be opened: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        problem = QStringLiteral("%1 is not a plain file of this user's").arg(path);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool tryLock(int fd)
{
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

} // namespace

struct NamedMutex::Private {
    int fd = -1;
    bool owned = false;
    QString problem;

    bool open(const QString &name)
    {
        if (fd < 0) {
            problem.clear();
            fd = openLockFile(lockFilePath(name, problem), problem);
        }
        return fd >= 0;
    }

    ~Private()
    {
        if (fd >= 0)
            ::close(fd); // releases the lock with it
    }
};

NamedMutex::NamedMutex(const QString &name) : mutexName(name), d(std::make_unique<Private>()) {}

NamedMutex::~NamedMutex() = default;

bool NamedMutex::exists(const QString &name)
{
    QString problem;
    const QString path = lockFilePath(name, problem);
    if (path.isEmpty() || !QFile::exists(path))
        return false;
    const int fd = openLockFile(path, problem);
    if (fd < 0)
        return false;
    // flock locks belong to open file descriptions: this test lock conflicts with any
    // owner, this process included, and goes away with the descriptor.
    const bool free = tryLock(fd);
    ::close(fd);
    return !free;
}

NamedMutex::CreateResult NamedMutex::create(Existing)
{
    // A lock file nobody has locked is no mutex: there is nothing to leave alone.
    if (d->owned)
        return CreateResult::Created;
    if (!d->open(mutexName))
        return CreateResult::Unavailable;
    if (tryLock(d->fd)) {
        d->owned = true;
        return CreateResult::Created;
    }
    if (errno == EWOULDBLOCK)
        return CreateResult::AlreadyHeld;
    d->problem = QStringLiteral("cannot be locked: ") + QString::fromLocal8Bit(std::strerror(errno));
    return CreateResult::Unavailable;
}

bool NamedMutex::wait(int timeoutMs)
{
    if (d->owned)
        return true;
    if (!d->open(mutexName))
        return false;
    // flock has no time-out of its own; polling every 20 ms costs nothing in the one
    // place that waits (start-up, before the event loop) and reacts fast enough.
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (tryLock(d->fd)) {
            d->owned = true;
            return true;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(qMin<qint64>(20, qMax<qint64>(1, deadline.remainingTime())));
    }
}

bool NamedMutex::isOwned() const
{
    return d->owned;
}

QString NamedMutex::problem() const
{
    return d->problem;
}
