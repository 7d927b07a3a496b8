/*
 * Creates the file exclusively, writes the bytes in a loop and flushes them to disk. When a write
 * or the flush fails, the file is deleted again.
 */
#include "SecretFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool writeSecretFile(const QString &path, const QByteArray &bytes, QString &problem)
{
    const QByteArray name = QFile::encodeName(path);
    // Created with its final mode: no moment in which another user could open it.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem = QStringLiteral("%1: cannot create it: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    qint64 written = 0;
    // One write may take fewer bytes than asked: of 100 bytes, a first call that takes 60 leaves
    // 40 for the next, which starts at offset 60.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    const bool complete = written == bytes.size() && ::fsync(fd) == 0;
    // Kept at once, because close and unlink may overwrite errno before the message is built.
    const int error = errno;
    ::close(fd);
    if (!complete) {
        ::unlink(name.constData());
        problem = QStringLiteral("%1: cannot write it: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    return true;
}
