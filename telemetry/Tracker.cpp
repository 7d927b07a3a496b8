#include "telemetry/Tracker.h"

#include "core/ClientEnvironment.h"
#include "core/Log.h"
#include "core/ServiceConfig.h"
#include "handover/Error.h"
#include "handover/HandOverMessage.h"
#include "net/Payload.h"
#include "net/QueryText.h"
#include "net/RequestLimits.h"
#include "net/UrlReq.h"
#include "platform/NamedMutex.h"
#include "platform/RecordStore.h"
#include "telemetry/MachineSerial.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTimer>

namespace {
constexpr char cacheIdProperty[] = "cacheId";
constexpr char storedBytesProperty[] = "jsonDataCrypted";

QString valueText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        // Whole numbers as the peers wrote them: 1, not 1.0.
        const double number = value.toDouble();
        if (number == double(qint64(number)) && qAbs(number) < 9007199254740992.0)
            return QString::number(qint64(number));
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return QString();
    }
}
} // namespace

Tracker::Tracker(QObject *parent) : QObject(parent)
{
    const QString mutexName = ServiceConfig::apiMutexName();
    if (NamedMutex::exists(mutexName)) {
        Log() << apiRunningText;
        deleteLater();
        return;
    }
    apiMutex = std::make_unique<NamedMutex>(mutexName);
    // The API process's mutex is its own: one that appeared meanwhile is never taken,
    // whether or not its keeper owns it.
    switch (apiMutex->create(NamedMutex::Existing::Leave)) {
    case NamedMutex::CreateResult::Created:
        break;
    case NamedMutex::CreateResult::AlreadyHeld:
        // The API process came up between the two calls: leave the records to it.
        Log() << apiRunningText;
        apiMutex.reset();
        deleteLater();
        return;
    case NamedMutex::CreateResult::Unavailable:
        // A mutex that cannot be made says nothing about the API process, and neither
        // can it see this one. Delivering anyway sends no record twice (each leaves the
        // key before it is sent); standing aside could leave them all undelivered.
        Log() << apiMutexUnavailableText << apiMutex->problem();
        apiMutex.reset();
        break;
    }

    store = std::make_unique<RecordStore>(QLatin1String(ClientEnvironment::organization),
                                          QLatin1String(ClientEnvironment::orvaneApplication),
                                          QLatin1String(ClientEnvironment::handOverGroup));

    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, qOverload<>(&Tracker::sendDelayedStatus));
    timer->start(passIntervalMs);
    QMetaObject::invokeMethod(this, qOverload<>(&Tracker::sendDelayedStatus), Qt::QueuedConnection);
}

Tracker::~Tracker()
{
    // Requests still in flight hold records that have already left the key; put them
    // back before the requests die with us, or they would be lost.
    for (UrlReq *request : findChildren<UrlReq *>(QString(), Qt::FindDirectChildrenOnly)) {
        const QString cacheId = request->property(cacheIdProperty).toString();
        if (!cacheId.isEmpty())
            putBack(cacheId, request->property(storedBytesProperty).toByteArray());
    }
}

bool Tracker::isActive() const
{
    return store != nullptr;
}

void Tracker::sendDelayedStatus()
{
    sendDelayedStatus(false);
}

void Tracker::sendDelayedStatus(bool sendlast)
{
    if (!store)
        return;
    sendFailed = false;
    QStringList names = store->names(); // ascending: oldest first
    if (sendlast && !names.isEmpty())
        names = QStringList{names.last()};
    for (const QString &name : names) {
        if (sendFailed)
            return; // the rest waits for the next pass
        try {
            sendRecord(name);
        } catch (const Error &) {
            // Logged when made; the record stays where it is for a later pass.
        }
    }
}

void Tracker::sendRecord(const QString &name)
{
    RecordStore::ReadFailure failure = RecordStore::ReadFailure::None;
    const std::optional<QByteArray> stored = store->value(name, &failure);
    if (!stored) {
        const char *text = failure == RecordStore::ReadFailure::Open   ? HandOverMessage::openFailedText
                           : failure == RecordStore::ReadFailure::Size ? sizeFailedText
                                                                       : readFailedText;
        throw Error(QString::fromUtf8(text), false);
    }

    // Out of the key before the request, and really gone: then no later pass, and no
    // other deliverer, can send it a second time.
    store->remove(name);
    if (store->names().contains(name))
        return;

    const QJsonDocument document =
        QJsonDocument::fromJson(HandOverMessage::scrambleRecord(*stored, HandOverMessage::recordKey(name)));
    if (document.isNull())
        return; // not JSON: dropped
    // JSON of another shape is sent with what it has of a record: nothing but the serial
    // and the time.
    const QJsonObject record = document.object();

    QueryItems items{{QStringLiteral("sn"), QString::fromUtf8(machineSerial())}};
    const QJsonObject params = record.value(QStringLiteral("params")).toObject();
    for (auto it = params.begin(); it != params.end(); ++it) // QJsonObject keeps its keys sorted
        items.append({it.key(), valueText(it.value())});
    items.append({QStringLiteral("uts"), QString::number(QDateTime::currentMSecsSinceEpoch())});

    sendStatus(encodeQueryText(items), name, *stored, record.value(QStringLiteral("userAgent")).toString().toUtf8());
}

void Tracker::sendStatus(const QByteArray &query, const QString &cacheId, const QByteArray &storedBytes,
                         const QByteArray &userAgent)
{
    auto *request = new UrlReq(this);
    connect(request, &UrlReq::signalFinished, this, &Tracker::sendStatusFinished);
    request->setProperty(cacheIdProperty, cacheId);
    request->setProperty(storedBytesProperty, storedBytes);
    request->setOverallTimeout(RequestLimits::statusAnswerMs);
    request->setMaxBodySize(RequestLimits::statusAnswerBytes);
    request->post(ServiceConfig::apiEndpointUrl(), encodePayload(query, payloadKind), false, userAgent,
                  requestTimeoutMs);
}

void Tracker::sendStatusFinished()
{
    auto *request = qobject_cast<UrlReq *>(sender());
    if (!request)
        return;
    request->deleteLater();
    const QString cacheId = request->property(cacheIdProperty).toString();
    request->setProperty(cacheIdProperty, QVariant()); // no longer in flight
    if (request->status() == 200)
        return;
    sendFailed = true;
    putBack(cacheId, request->property(storedBytesProperty).toByteArray());
}

void Tracker::putBack(const QString &cacheId, const QByteArray &storedBytes)
{
    try {
        if (!store->isWritable())
            throw Error(QString::fromUtf8(HandOverMessage::openFailedText), false);
        if (!store->write(cacheId, storedBytes))
            throw Error(QString::fromUtf8(HandOverMessage::writeFailedText), false);
    } catch (const Error &) {
        // Logged when made; this record is lost.
    }
}
