#include "CredentialsHolder.h"

#include "handover/ClientEnvironment.h"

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

bool CredentialsHolder::create(int size)
{
    if (segment.create(size))
        return true;
    if (segment.error() != QSharedMemory::AlreadyExists) {
        errorText = segment.errorString();
        return false;
    }
    // A segment whose writer was killed can outlive it. Attaching and detaching again
    // removes such a leftover, as the last attachment always takes the segment with
    // it, and leaves a segment that a live program holds alone.
    if (segment.attach(QSharedMemory::ReadOnly))
        segment.detach();
    if (segment.create(size))
        return true;
    errorText = segment.error() == QSharedMemory::AlreadyExists
        ? QStringLiteral("another running program holds the shared memory \"%1\" already")
              .arg(QLatin1String(ClientEnvironment::sharedMemoryKey))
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
