#include "login/LoginAnswer.h"

#include "net/Payload.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>
#include <limits>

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
    if (parseError.error != QJsonParseError::NoError) {
        *failure = Failure::Unparsable;
        return {};
    }
    // Valid JSON that is not an object ([1,2], a bare number) parses: it is an answer
    // without any field, so without "errno".
    return document.object();
}

int LoginAnswer::resultCode(const QJsonObject &answer, int absent)
{
    if (!answer.contains(QLatin1String("errno")))
        return absent;
    const QJsonValue value = answer.value(QLatin1String("errno"));
    if (value.isDouble()) {
        // A fraction is dropped (16.5 is 16); a number beyond int converts to nothing.
        const double whole = std::trunc(value.toDouble());
        constexpr double lowest = std::numeric_limits<int>::min();
        constexpr double highest = std::numeric_limits<int>::max();
        return whole >= lowest && whole <= highest ? static_cast<int>(whole) : 0;
    }
    return value.toString().trimmed().toInt();
}

QString LoginAnswer::text(const QJsonValue &value)
{
    if (value.isDouble()) {
        // Whole numbers as digits; anything else as the number it is, never converted
        // past the integer's range (which is undefined) into digits it did not have.
        const double number = value.toDouble();
        constexpr double limit = 9007199254740992.0; // 2^53: every whole double below is exact
        if (std::trunc(number) == number && std::fabs(number) <= limit)
            return QString::number(qint64(number));
        return QString::number(number, 'g', 17);
    }
    return value.toString();
}
