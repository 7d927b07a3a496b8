#include "platform/RuntimeFolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Checked through a descriptor of the folder itself, opened without following a link:
// what is checked is what is used, even if the name is swapped in between.

namespace {

using State = RuntimeFolder::State;
using Place = RuntimeFolder::Place;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

Place refused(const QString &path, State state, const QString &problem)
{
    return Place{state, path, problem};
}

// The folder at `path` if it is this user's and nobody else's, made so when missing.
Place privateFolder(const QString &path, bool makeIfMissing)
{
    const QByteArray name = QFile::encodeName(path);
    if (makeIfMissing && ::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return refused(path, State::CannotBeMade, QStringLiteral("cannot be made: ") + systemError(errno));

    struct stat status {};
    if (::lstat(name.constData(), &status) != 0)
        return refused(path, State::CannotBeMade, QStringLiteral("cannot be read: ") + systemError(errno));
    const uid_t me = ::geteuid();
    if (status.st_uid != me)
        return refused(path, State::HeldByAnother,
                       QStringLiteral("belongs to another user (uid %1)").arg(status.st_uid));
    if (S_ISLNK(status.st_mode))
        return refused(path, State::CannotBeMade, QStringLiteral("is a symbolic link"));
    if (!S_ISDIR(status.st_mode))
        return refused(path, State::CannotBeMade, QStringLiteral("is not a folder"));

    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return refused(path, State::CannotBeMade, QStringLiteral("cannot be opened: ") + systemError(errno));
    Place place{State::Ready, path, QString()};
    if (::fstat(fd, &status) != 0 || status.st_uid != me || !S_ISDIR(status.st_mode)) {
        place = refused(path, State::HeldByAnother, QStringLiteral("changed while it was checked"));
    } else if ((status.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        place = refused(path, State::CannotBeMade,
                        QStringLiteral("cannot be closed to other users: ") + systemError(errno));
    }
    ::close(fd);
    return place;
}

QString userName()
{
    const uid_t me = ::geteuid();
    passwd entry {};
    passwd *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(me, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name &&
        *found->pw_name)
        return QFile::decodeName(found->pw_name);
    return QString::number(me);
}

} // namespace

RuntimeFolder::Place RuntimeFolder::locate()
{
    // The session's folder is made by the system for this user; it is never made here,
    // and one that is not this user's alone is passed over.
    const QString session = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (!session.isEmpty() && QDir::isAbsolutePath(session)) {
        const Place place = privateFolder(session, false);
        if (place.state == State::Ready)
            return place;
    }
    // The same place as other Qt programs of this user pick without a session folder,
    // so that they still find each other's objects. A name in a shared temporary
    // folder can be taken first by anybody: then it is refused, never shared.
    return privateFolder(QDir::tempPath() + QStringLiteral("/runtime-") + userName(), true);
}
