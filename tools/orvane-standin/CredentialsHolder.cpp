#include "CredentialsHolder.h"

#include "SegmentPrivacy.h"

#include "core/ClientEnvironment.h"

#include <QDataStream>
#include <QVariantMap>

#include <cstring>

CredentialsHolder::CredentialsHolder(const QString &login, const QString &passwordMd5, QObject *parent)
    : QObject(parent), login(login), passwordMd5(passwordMd5),
      segment(QString::fromLatin1(ClientEnvironment::sharedMemoryKey))
{
    holdTimer.setSingleShot(true);
    connect(&holdTimer, &QTimer::timeout, this, [this] {
        segment.detach();
        emit finished();
    });
}

// Detaching the last attachment removes the segment, so no credentials outlive us.
CredentialsHolder::~CredentialsHolder() = default;

QByteArray CredentialsHolder::contents(const QString &login, const QString &passwordMd5)
{
    QVariantMap map;
    map.insert(QString::fromLatin1(ClientEnvironment::sharedLoginKey), login);
    map.insert(QString::fromLatin1(ClientEnvironment::sharedPasswordKey), passwordMd5);
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(ClientEnvironment::sharedMemoryStreamVersion);
    stream << map;
    return bytes;
}

namespace {

QString heldElsewhereText()
{
    return QStringLiteral("another running program holds the shared memory \"%1\" already")
        .arg(QLatin1String(ClientEnvironment::sharedMemoryKey));
}

} // namespace

bool CredentialsHolder::create(int size)
{
    // QSharedMemory::create() takes the lock's semaphore over before it finds that the
    // segment exists, and removes it on the way out: a live holder would be left
    // without its lock, and readers that insist on the holder's own lock would find
    // none. So whether a segment exists is found out by attaching, never by create().
    if (segment.attach(QSharedMemory::ReadOnly)) {
        // A segment whose writer was killed can outlive it; the last attachment always
        // takes the segment with it, so detaching removes such a leftover...
        segment.detach();
        // ... and one that a live program holds is still there.
        QSharedMemory probe(segment.key());
        if (probe.attach(QSharedMemory::ReadOnly)) {
            probe.detach();
            errorText = heldElsewhereText();
            return false;
        }
    }
    if (segment.create(size)) {
        // Private before anything is written into it.
        if (SegmentPrivacy::keepToUser(segment.nativeKey(), errorText))
            return true;
        segment.detach();
        return false;
    }
    errorText = segment.error() == QSharedMemory::AlreadyExists
        ? heldElsewhereText()
        : segment.errorString();
    return false;
}

bool CredentialsHolder::publish()
{
    const QByteArray bytes = contents(login, passwordMd5);
    if (!create(bytes.size()))
        return false;
    // The launcher reads under the same lock, so it never sees a half-written map.
    if (!segment.lock()) {
        errorText = segment.errorString();
        segment.detach();
        return false;
    }
    std::memcpy(segment.data(), bytes.constData(), size_t(bytes.size()));
    segment.unlock();
    return true;
}

void CredentialsHolder::holdFor(int seconds)
{
    holdTimer.start(seconds * 1000);
}
