#include "handover/HandOverMessage.h"

#include "core/AppInfo.h"
#include "core/ClientEnvironment.h"
#include "core/Log.h"
#include "core/ServiceConfig.h"
#include "platform/BroadcastMessage.h"
#include "platform/LastSystemError.h"
#include "platform/RecordStore.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>

#include <exception>
#include <new>

QByteArray HandOverMessage::recordKey(const QString &name)
{
    return QCryptographicHash::hash(name.toUtf8() + ServiceConfig::recordSalt().toUtf8(), QCryptographicHash::Md5)
        .toHex();
}

QByteArray HandOverMessage::scrambleRecord(const QByteArray &bytes, const QByteArray &key)
{
    if (key.isEmpty())
        return bytes;
    QByteArray out(bytes.size(), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        out[i] = char(bytes[i] ^ key[i % key.size()]);
    return out;
}

void HandOverMessage::send()
{
    try {
        if (const char *failure = write())
            // The line the launcher writes for every failure it gives up on; nothing is
            // reported, since a report would be another record that cannot be written.
            Log() << "Exception" << QString::fromUtf8(failure);
    } catch (const std::bad_alloc &) {
        Log() << "Exception thrown: bad alloc";
    } catch (const std::exception &e) {
        Log() << "Exception thrown:" << QString::fromLocal8Bit(e.what());
    } catch (...) {
        // Taken before the log line's own calls can change it.
        const int error = lastSystemError();
        Log() << "Exception thrown: unknown!" << qint32(error);
    }
}

const char *HandOverMessage::write()
{
    RecordStore store{QLatin1String(ClientEnvironment::organization),
                      QLatin1String(ClientEnvironment::orvaneApplication),
                      QLatin1String(ClientEnvironment::handOverGroup)};
    if (!store.isWritable())
        return openFailedText;

    recordObject = QJsonObject{
        {QStringLiteral("module"), QLatin1String(moduleName)},
        {QStringLiteral("userAgent"), QString::fromLatin1(AppInfo::userAgent())},
        {QStringLiteral("params"), params},
    };
    const QByteArray json = QJsonDocument(recordObject).toJson(QJsonDocument::Indented);

    // Names are milliseconds; a second record within the same millisecond would
    // overwrite the first, so it takes the next free millisecond instead. Names keep
    // their 13 digits, so their text order stays their time order.
    qint64 stamp = QDateTime::currentMSecsSinceEpoch();
    while (store.contains(QString::number(stamp)))
        ++stamp;
    const QString name = QString::number(stamp);

    if (!store.write(name, scrambleRecord(json, recordKey(name))))
        return writeFailedText;

    BroadcastMessage::post(QLatin1String(ClientEnvironment::internalProtocolName), ClientEnvironment::RecordPosted);
    return nullptr;
}
