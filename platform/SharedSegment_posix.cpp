#include "platform/SharedSegment.h"

#include <QFile>
#include <QSharedMemory>

#include <sys/ipc.h>
#include <sys/shm.h>

// On Windows a named mapping lives exactly as long as some process holds it: a writer
// that crashed leaves nothing behind. The System V segments that QSharedMemory uses
// here outlive their creator, so a killed client environment would leave its last
// credentials for every later launcher to sign in with. A segment therefore counts as
// existing only while some other process is attached to it, which the kernel tells
// (shm_nattch).
//
// QSharedMemory does not expose the System V id. On Unix Qt 5 derives the segment's
// key as ftok(nativeKey(), 'Q'), so the same call finds the same segment.

namespace {

// Attachments to the segment behind the key, or -1 when there is no such segment.
int attachmentCount(const QSharedMemory &segment)
{
    const key_t key = ::ftok(QFile::encodeName(segment.nativeKey()).constData(), 'Q');
    if (key == -1)
        return -1;
    const int id = ::shmget(key, 0, 0);
    if (id == -1)
        return -1;
    shmid_ds status{};
    if (::shmctl(id, IPC_STAT, &status) == -1)
        return -1;
    return int(status.shm_nattch);
}

} // namespace

std::optional<QByteArray> SharedSegment::read(const QString &key)
{
    QSharedMemory segment(key);
    // Looked at before attaching too: QSharedMemory removes a segment when its last
    // attachment detaches, and a segment left by a writer that has gone is not ours to
    // remove.
    if (attachmentCount(segment) < 1)
        return std::nullopt;
    if (!segment.attach(QSharedMemory::ReadOnly))
        return std::nullopt;

    std::optional<QByteArray> contents;
    // We are one of the attachments now; the writer has to be another. Should it have
    // gone in between, the detach below removes its segment, as Windows would have.
    if (attachmentCount(segment) > 1 && segment.lock()) {
        contents = QByteArray(static_cast<const char *>(segment.constData()), segment.size());
        segment.unlock();
    }
    segment.detach();
    return contents;
}
