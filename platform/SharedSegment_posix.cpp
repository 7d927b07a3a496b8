#include "platform/SharedSegment.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSharedMemory>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

// Qt's shared memory on Unix is a System V segment with a System V semaphore as its
// lock, each keyed by ftok(file, 'Q') of a file in the temporary folder. Any local
// user can make objects under those keys before the client environment does: a
// segment full of that user's credentials, or a lock held at zero for ever. Both are
// therefore looked at by their owner and mode before anything is read, and the lock is
// taken with a time-out. The objects are used directly, not through QSharedMemory,
// whose lock() has no time-out.
//
// On Windows a named mapping lives exactly as long as some process holds it: a writer
// that crashed leaves nothing behind. These segments outlive their creator, so a killed
// client environment would leave its last credentials for every later launcher to sign
// in with. A segment therefore counts as existing only while some other process is
// attached to it, which the kernel tells (shm_nattch).

namespace {

// Qt names the lock's file like the segment's, with its own prefix.
constexpr char segmentFilePrefix[] = "qipc_sharedmemory_";
constexpr char lockFilePrefix[] = "qipc_systemsem_";

// Made and owned by this user, and closed to everybody else. The creator counts too:
// whoever made an object keeps the owner's rights to it after handing it over.
bool isPrivate(const ipc_perm &permissions)
{
    const uid_t me = ::geteuid();
    return permissions.uid == me && permissions.cuid == me && (permissions.mode & 077) == 0;
}

key_t keyOf(const QString &file)
{
    if (file.isEmpty())
        return key_t(-1);
    return ::ftok(QFile::encodeName(file).constData(), 'Q');
}

QString lockFileOf(const QString &segmentFile)
{
    const QFileInfo info(segmentFile);
    const QString name = info.fileName();
    if (!name.startsWith(QLatin1String(segmentFilePrefix)))
        return QString();
    return info.path() + QLatin1Char('/') + QLatin1String(lockFilePrefix) +
           name.mid(int(sizeof(segmentFilePrefix)) - 1);
}

bool statusOf(int segmentId, shmid_ds &status)
{
    return ::shmctl(segmentId, IPC_STAT, &status) == 0;
}

// The argument of semctl() that callers define themselves.
union SemaphoreArgument {
    int value;
    semid_ds *status;
    unsigned short *values;
};

// The lock's semaphore id when it is a private one of this user's; -1 otherwise.
int privateLock(const QString &segmentFile)
{
    const key_t key = keyOf(lockFileOf(segmentFile));
    if (key == key_t(-1))
        return -1;
    const int id = ::semget(key, 1, 0);
    if (id == -1)
        return -1;
    semid_ds status{};
    SemaphoreArgument argument{};
    argument.status = &status;
    if (::semctl(id, 0, IPC_STAT, argument) == -1 || !isPrivate(status.sem_perm))
        return -1;
    return id;
}

// Qt's lock and unlock: one unit of the semaphore, undone by the kernel should this
// process end while it holds it.
bool lock(int lockId)
{
    QDeadlineTimer deadline(SharedSegment::lockTimeoutMs);
    sembuf take{0, -1, SEM_UNDO};
    for (;;) {
        const qint64 remaining = deadline.remainingTime();
        if (remaining <= 0)
            return false;
        timespec wait{time_t(remaining / 1000), long(remaining % 1000) * 1000000L};
        if (::semtimedop(lockId, &take, 1, &wait) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void unlock(int lockId)
{
    sembuf give{0, 1, SEM_UNDO};
    while (::semop(lockId, &give, 1) == -1 && errno == EINTR) {
    }
}

// The segment's bytes, read under the lock while its writer is still attached.
std::optional<QByteArray> copyUnderLock(int segmentId, int lockId)
{
    if (!lock(lockId))
        return std::nullopt;
    std::optional<QByteArray> contents;
    const void *address = ::shmat(segmentId, nullptr, SHM_RDONLY);
    if (address != reinterpret_cast<void *>(-1)) {
        // Looked at again now that we are one of the attachments: the writer has to be
        // another, and nothing may have changed hands in between.
        shmid_ds status{};
        if (statusOf(segmentId, status) && isPrivate(status.shm_perm) && status.shm_nattch > 1 &&
            qint64(status.shm_segsz) <= SharedSegment::maxBytes)
            contents = QByteArray(static_cast<const char *>(address), int(status.shm_segsz));
        ::shmdt(address);
    }
    unlock(lockId);
    return contents;
}

} // namespace

std::optional<QByteArray> SharedSegment::read(const QString &key)
{
    // Only for its native key: nothing is attached or made through it.
    const QString segmentFile = QSharedMemory(key).nativeKey();
    const key_t segmentKey = keyOf(segmentFile);
    if (segmentKey == key_t(-1))
        return std::nullopt;
    const int segmentId = ::shmget(segmentKey, 0, 0);
    if (segmentId == -1)
        return std::nullopt;
    shmid_ds status{};
    if (!statusOf(segmentId, status) || !isPrivate(status.shm_perm) || status.shm_nattch < 1 ||
        qint64(status.shm_segsz) > maxBytes)
        return std::nullopt;
    const int lockId = privateLock(segmentFile);
    if (lockId == -1)
        return std::nullopt;
    return copyUnderLock(segmentId, lockId);
}
