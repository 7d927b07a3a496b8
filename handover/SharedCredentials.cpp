#include "handover/SharedCredentials.h"

#include "handover/ClientEnvironment.h"
#include "platform/SharedSegment.h"

#include <QDataStream>
#include <QVariantMap>

SharedCredentials SharedCredentials::read()
{
    const std::optional<QByteArray> bytes = SharedSegment::read(QString::fromLatin1(ClientEnvironment::sharedMemoryKey));
    return bytes ? fromBytes(*bytes) : SharedCredentials();
}

SharedCredentials SharedCredentials::fromBytes(const QByteArray &bytes)
{
    QDataStream stream(bytes);
    stream.setVersion(ClientEnvironment::sharedMemoryStreamVersion);
    QVariantMap map;
    stream >> map;
    // A segment that is too short or holds garbage must not yield half a map.
    if (stream.status() != QDataStream::Ok)
        return {};
    SharedCredentials credentials;
    credentials.login = map.value(QLatin1String(ClientEnvironment::sharedLoginKey)).toString();
    credentials.password = map.value(QLatin1String(ClientEnvironment::sharedPasswordKey)).toString();
    return credentials;
}
