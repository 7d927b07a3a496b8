#include "login/LoginAnswer.h"

#include "net/Payload.h"

#include <QJsonDocument>
#include <QJsonParseError>

QJsonObject LoginAnswer::read(const QByteArray &body, Failure *failure)
{
    *failure = Failure::None;
    if (body.isEmpty()) {
        *failure = Failure::Unrecognised;
        return {};
    }
    const QByteArray decoded = decodePayload(body);
    if (decoded.isEmpty()) {
        *failure = Failure::Undecodable;
        return {};
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(decoded, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *failure = Failure::Unparsable;
        return {};
    }
    return document.object();
}

int LoginAnswer::resultCode(const QJsonObject &answer, int absent)
{
    if (!answer.contains(QLatin1String("errno")))
        return absent;
    const QJsonValue value = answer.value(QLatin1String("errno"));
    if (value.isDouble())
        return value.toInt();
    return value.toString().trimmed().toInt();
}

QString LoginAnswer::text(const QJsonValue &value)
{
    if (value.isDouble())
        return QString::number(qint64(value.toDouble()));
    return value.toString();
}
