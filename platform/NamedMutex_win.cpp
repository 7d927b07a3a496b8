#include "platform/NamedMutex.h"

#include "platform/UserSecurity_win.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QSet>
#include <QThread>

#include <windows.h>

// A Windows mutex, looked up by its plain name in the session's namespace, where the
// client environment looks for the launcher's mutex and the launcher for the API
// process's. The system releases a mutex whose owner ends, however it ends; a waiter
// then gets WAIT_ABANDONED, which counts as a release here: the owner's state is the
// files it left, and those the installer's journal repairs.
//
// Two rules of Windows are not the header's and are kept out:
// - Ownership belongs to a thread and may be taken again by that thread. A second
//   NamedMutex of this process would own the same mutex at once; the names this
//   process owns are therefore remembered and refused to every other object.
// - Whoever creates a name first sets its security. The launcher's mutexes grant access
//   to this user alone, and a mutex of that name that another user made is never waited
//   for nor taken for this user's: it is Unavailable.
// The handles are not inherited, so a started program holds neither the mutex nor a
// reference to it.

namespace {

QMutex ownedMutex;
QSet<QString> ownedNames; // names owned by some NamedMutex of this process

bool ownedHere(const QString &name)
{
    QMutexLocker lock(&ownedMutex);
    return ownedNames.contains(name);
}

void setOwnedHere(const QString &name, bool owned)
{
    QMutexLocker lock(&ownedMutex);
    if (owned)
        ownedNames.insert(name);
    else
        ownedNames.remove(name);
}

LPCWSTR wide(const QString &text)
{
    return reinterpret_cast<LPCWSTR>(text.utf16());
}

QString systemError(DWORD error)
{
    return QStringLiteral("Windows error %1").arg(error);
}

} // namespace

struct NamedMutex::Private {
    HANDLE handle = nullptr;
    bool owned = false;
    QString problem;

    ~Private()
    {
        if (handle)
            CloseHandle(handle);
    }

    // A handle to the mutex of `name`, made when missing; `created` tells whether this
    // call made it (and owns it then).
    // With Existing::Leave a mutex that was there already is closed again at once and
    // false comes back with no problem.
    bool open(const QString &name, bool *created, Existing existing = Existing::Take)
    {
        *created = false;
        problem.clear();
        if (handle)
            return true;
        UserSecurity::PrivateAttributes security(MUTEX_ALL_ACCESS);
        if (!security.valid()) {
            problem = QStringLiteral("the user's security cannot be read: ") + systemError(GetLastError());
            return false;
        }
        handle = CreateMutexW(security.get(), TRUE, wide(name));
        const DWORD error = GetLastError();
        if (!handle) {
            problem = error == ERROR_ACCESS_DENIED
                          ? QStringLiteral("another user's mutex has this name")
                          : QStringLiteral("cannot be made: ") + systemError(error);
            return false;
        }
        if (error != ERROR_ALREADY_EXISTS) {
            *created = true;
            return true;
        }
        if (existing == Existing::Leave) {
            // Made by somebody else a moment ago: CreateMutexW did not take it (the
            // initial owner counts only for a new mutex), and neither do we.
            CloseHandle(handle);
            handle = nullptr;
            return false;
        }
        // It was there already; our security was not applied. Only one of this user's
        // and closed to others is used.
        const UserSecurity::Privacy privacy = UserSecurity::privacyOf(handle, SE_KERNEL_OBJECT);
        if (!privacy.isPrivate()) {
            problem = QStringLiteral("the existing mutex cannot be trusted: ") + privacy.problem;
            CloseHandle(handle);
            handle = nullptr;
            return false;
        }
        return true;
    }

    // Takes a mutex nobody owns, or one whose owner ended without releasing it.
    bool take(DWORD timeoutMs)
    {
        const DWORD result = WaitForSingleObject(handle, timeoutMs);
        return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    }
};

NamedMutex::NamedMutex(const QString &name) : mutexName(name), d(std::make_unique<Private>()) {}

NamedMutex::~NamedMutex()
{
    if (d->owned) {
        // Windows releases only for the owning thread; the launcher makes, takes and
        // drops its mutexes on the main thread. Should another thread get here, closing
        // the handle still leaves the mutex abandoned when the owning thread ends.
        ReleaseMutex(d->handle);
        setOwnedHere(mutexName, false);
    }
}

bool NamedMutex::exists(const QString &name)
{
    if (ownedHere(name))
        return true;
    // Synchronisation is all that is asked: the program that keeps the mutex (the client
    // environment's API process, perhaps elevated and so of another owner) only needs to
    // be seen, and nothing is taken from it, not even for a moment.
    HANDLE handle = OpenMutexW(SYNCHRONIZE, FALSE, wide(name));
    if (!handle)
        return false; // no such mutex, or one we may not even open
    CloseHandle(handle);
    return true;
}

NamedMutex::CreateResult NamedMutex::create(Existing existing)
{
    if (d->owned)
        return CreateResult::Created;
    if (ownedHere(mutexName))
        return CreateResult::AlreadyHeld;
    bool created = false;
    if (!d->open(mutexName, &created, existing))
        return d->problem.isEmpty() ? CreateResult::AlreadyHeld : CreateResult::Unavailable;
    if (created || d->take(0)) {
        d->owned = true;
        setOwnedHere(mutexName, true);
        return CreateResult::Created;
    }
    return CreateResult::AlreadyHeld;
}

bool NamedMutex::wait(int timeoutMs)
{
    if (d->owned)
        return true;
    bool created = false;
    if (!d->open(mutexName, &created))
        return false;
    QDeadlineTimer deadline(qMax(0, timeoutMs));
    if (created) {
        // Nobody had a handle, so nobody (in this process either) owned it.
        d->owned = true;
        setOwnedHere(mutexName, true);
        return true;
    }
    for (;;) {
        // The wait is cut into short slices only while another object of this process
        // owns the name (that owner may be this very thread, for which Windows would
        // not wait at all); otherwise the system wait itself sees the release.
        if (!ownedHere(mutexName)) {
            const qint64 remaining = deadline.remainingTime();
            if (d->take(DWORD(qMax<qint64>(0, remaining)))) {
                if (ownedHere(mutexName)) {
                    ReleaseMutex(d->handle); // another object of this thread took it meanwhile
                } else {
                    d->owned = true;
                    setOwnedHere(mutexName, true);
                    return true;
                }
            }
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(ulong(qMin<qint64>(20, qMax<qint64>(1, deadline.remainingTime()))));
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
