#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The authentication endpoint's answer as the window reads it: the body of the
// envelope, parsed into one JSON object. Draws nothing; the window acts on it.
struct LoginAnswer {
    // Why a body could not be read, as the log and the error record name it.
    enum class Failure { None, Unrecognised, Undecodable, Unparsable };

    // The answer's object. On failure an empty object and `failure` says why: an empty
    // body is unrecognised, a body that is no envelope undecodable, and one whose data
    // is not JSON unparsable. JSON that is not an object reads as an empty object.
    // Never throws.
    static QJsonObject read(const QByteArray &body, Failure *failure);

    // "errno": a number (its whole part) or a numeric string; anything that does not
    // convert to an integer reads as 0, and a missing one as `absent`.
    static int resultCode(const QJsonObject &answer, int absent);

    // A value that may come as a number or as text, as text ("pid").
    static QString text(const QJsonValue &value);
};
