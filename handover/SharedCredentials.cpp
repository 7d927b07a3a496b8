#include "handover/SharedCredentials.h"

#include "core/ClientEnvironment.h"
#include "platform/SharedSegment.h"

#include <QDataStream>
#include <QIODevice>
#include <QVariantMap>

namespace {

// Qt's readers of list types reserve room for the element count they find before they
// read a single element, so a garbled count in the segment could ask for gigabytes at
// once, and so could other types that hold lists (a polygon's points, a type named by
// text as a list). The map is therefore walked here: lists and maps element by element,
// after checking that their count can be genuine; texts, numbers and the other flat
// types by Qt, whose readers of strings and byte arrays grow only as data arrives. Any
// other type makes the whole map garbled: the client environment stores texts. The
// nesting limit keeps a garbled chain of lists within lists from exhausting the stack.
//
// The type ids tested are those of the stream's version (Qt 4.8); for every id below
// 18 they equal Qt 5's.

constexpr int maxNesting = 16;

bool refuse(QDataStream &stream)
{
    stream.setStatus(QDataStream::ReadCorruptData);
    return false;
}

// Every element of a list or map takes four bytes at least (a length or a type id).
bool readCount(QDataStream &stream, quint32 &count)
{
    stream >> count;
    if (stream.status() != QDataStream::Ok)
        return false;
    if (count > quint64(stream.device()->bytesAvailable()) / 4)
        return refuse(stream);
    return true;
}

QVariant readValue(QDataStream &stream, int depth);

template <typename Map> Map readEntries(QDataStream &stream, int depth)
{
    Map map;
    quint32 count = 0;
    if (!readCount(stream, count))
        return map;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        stream >> key;
        const QVariant value = readValue(stream, depth);
        if (stream.status() != QDataStream::Ok)
            return Map();
        map.insert(key, value);
    }
    return map;
}

QVariant readValue(QDataStream &stream, int depth)
{
    if (depth > maxNesting) {
        refuse(stream);
        return QVariant();
    }
    QIODevice *device = stream.device();
    const qint64 start = device->pos();
    quint32 type = 0;
    qint8 isNull = 0;
    stream >> type >> isNull;
    if (stream.status() != QDataStream::Ok)
        return QVariant();

    switch (type) {
    case QMetaType::QVariantMap:
        return readEntries<QVariantMap>(stream, depth + 1);
    case QMetaType::QVariantHash:
        return readEntries<QVariantHash>(stream, depth + 1);
    case QMetaType::QVariantList: {
        QVariantList list;
        quint32 count = 0;
        if (!readCount(stream, count))
            return QVariant();
        for (quint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i)
            list.append(readValue(stream, depth + 1));
        return stream.status() == QDataStream::Ok ? QVariant(list) : QVariant();
    }
    case QMetaType::QStringList: {
        quint32 count = 0;
        if (!readCount(stream, count))
            return QVariant();
        break; // the strings themselves are safe to leave to Qt
    }
    case QMetaType::UnknownType: // written as an empty string by this stream version
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QChar:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QBitArray:
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QDateTime:
    case QMetaType::QUrl:
        break;
    default:
        refuse(stream);
        return QVariant();
    }

    device->seek(start);
    QVariant value;
    stream >> value;
    return value;
}

} // namespace

SharedCredentials SharedCredentials::read()
{
    const std::optional<QByteArray> bytes =
        SharedSegment::read(QString::fromLatin1(ClientEnvironment::sharedMemoryKey));
    return bytes ? fromBytes(*bytes) : SharedCredentials();
}

SharedCredentials SharedCredentials::fromBytes(const QByteArray &bytes)
{
    QDataStream stream(bytes);
    stream.setVersion(ClientEnvironment::sharedMemoryStreamVersion);
    const QVariantMap map = readEntries<QVariantMap>(stream, 0);
    // A segment that is too short or holds garbage must not yield half a map.
    if (stream.status() != QDataStream::Ok)
        return {};
    SharedCredentials credentials;
    credentials.login = map.value(QLatin1String(ClientEnvironment::sharedLoginKey)).toString();
    credentials.password = map.value(QLatin1String(ClientEnvironment::sharedPasswordKey)).toString();
    return credentials;
}
