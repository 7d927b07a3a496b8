#include "platform/NamedMutex.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// A named mutex here is an flock() on a lock file in the user's runtime directory.
// The kernel drops the lock with the last descriptor of the owning process, however
// the process ends; the descriptor is close-on-exec so that programs the launcher
// starts never inherit the ownership. The runtime directory belongs to one user,
// which keeps the names of two users apart.

namespace {

QString lockFilePath(const QString &name)
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        return QString();
    dir += QStringLiteral("/vorlix-mutex");
    QDir().mkpath(dir);
    QString safe = name;
    // Windows names may carry a namespace ("Local\\name"); slashes must not become folders.
    safe.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    return dir + QLatin1Char('/') + safe + QStringLiteral(".lock");
}

int openLockFile(const QString &path)
{
    if (path.isEmpty())
        return -1;
    return ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
    const QString path = lockFilePath(name);
    if (path.isEmpty() || !QFile::exists(path))
        return false;
    const int fd = openLockFile(path);
    if (fd < 0)
        return false;
    // flock locks belong to open file descriptions: this test lock conflicts with any
    // owner, this process included, and goes away with the descriptor.
    const bool free = tryLock(fd);
    ::close(fd);
    return !free;
}

NamedMutex::CreateResult NamedMutex::create()
{
    if (d->owned)
        return CreateResult::Created;
    if (d->fd < 0)
        d->fd = openLockFile(lockFilePath(mutexName));
    if (d->fd < 0)
        return CreateResult::Unavailable;
    if (tryLock(d->fd)) {
        d->owned = true;
        return CreateResult::Created;
    }
    return errno == EWOULDBLOCK ? CreateResult::AlreadyHeld : CreateResult::Unavailable;
}

bool NamedMutex::wait(int timeoutMs)
{
    if (d->owned)
        return true;
    if (d->fd < 0)
        d->fd = openLockFile(lockFilePath(mutexName));
    if (d->fd < 0)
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
