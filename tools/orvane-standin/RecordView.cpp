/*
 * Turns one stored value into a readable, masked view and renders it for the terminal or as a JSON
 * line. decode() unscrambles the bytes with a key made from the value's name, parses them and
 * keeps only the masked copy, so text(), action() and jsonLine() work from that copy. A value that
 * cannot be decoded still gives a view, and problem() then supplies the reason that both
 * renderings print.
 */
#include "RecordView.h"

#include "handover/HandOverMessage.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <optional>

namespace {

// The fixed length gives no hint of how long the hidden value is.
const QString maskText = QStringLiteral("********");
// Longer values are cut on the terminal; the JSON line keeps them whole.
constexpr int maxShownValue = 400;

// Matching is by substring and ignores case, so it errs towards masking: "PHPSESSID" is caught,
// and so is "compass" because of "pass". "sid" counts only at the end of a key, which leaves
// "sidebar" readable.
bool namesSecret(const QString &key)
{
    const QString k = key.toLower();
    return k.contains(QLatin1String("pass")) || k.contains(QLatin1String("pwd")) ||
           k.contains(QLatin1String("sessid")) || k.contains(QLatin1String("session")) ||
           k.contains(QLatin1String("token")) || k.contains(QLatin1String("secret")) ||
           k.endsWith(QLatin1String("sid"));
}

// Declared ahead because the functions call each other: arrays and objects come back here for each
// element, which is how masking reaches nested values.
QJsonValue maskedValue(const QJsonValue &value);

// Elements have no key of their own, so a plain string in an array is copied as it is; {"token":
// "x"} inside an array is still masked.
QJsonArray maskedArray(const QJsonArray &array)
{
    QJsonArray out;
    for (const QJsonValue &item : array)
        out.append(maskedValue(item));
    return out;
}

QJsonValue maskedValue(const QJsonValue &value)
{
    if (value.isObject())
        return RecordView::masked(value.toObject());
    if (value.isArray())
        return maskedArray(value.toArray());
    return value;
}

QString shown(const QJsonValue &value)
{
    QString text;
    switch (value.type()) {
    case QJsonValue::String:
        text = value.toString();
        break;
    case QJsonValue::Double:
        // QJsonDocument holds only an object or an array, so the number is wrapped in an array and
        // the brackets are cut off again: "[1.5]" becomes "1.5".
        text = QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
        break;
    case QJsonValue::Bool:
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case QJsonValue::Null:
        text = QStringLiteral("null");
        break;
    case QJsonValue::Object:
        text = QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        break;
    case QJsonValue::Array:
        text = QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        break;
    case QJsonValue::Undefined:
        break;
    }
    // One parameter, one line: line breaks and other control characters are shown escaped.
    QString line;
    // Escaping also keeps a record from sending control sequences to the terminal: the escape
    // character, code 27, comes out as the text \x1b.
    for (const QChar c : text) {
        if (c == QLatin1Char('\n'))
            line += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            line += QLatin1String("\\r");
        else if (c == QLatin1Char('\t'))
            line += QLatin1String("\\t");
        else if (c.category() == QChar::Other_Control)
            line += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            line += c;
    }
    // Measured after escaping, so a line break counts as two characters. The size is read before
    // line is reassigned: a text of 1000 characters shows its first 400 and then "(1000
    // characters)".
    if (line.size() > maxShownValue)
        line = line.left(maxShownValue) + QStringLiteral("… (%1 characters)").arg(line.size());
    return line;
}

} // namespace

QJsonObject RecordView::masked(const QJsonObject &object)
{
    QJsonObject out;
    // Under a secret key the whole value is replaced, whatever its type: a number, an array or an
    // object becomes the mask string.
    for (auto it = object.begin(); it != object.end(); ++it)
        out.insert(it.key(), namesSecret(it.key()) ? QJsonValue(maskText) : maskedValue(it.value()));
    return out;
}

RecordView RecordView::decode(const QString &name, const QByteArray &stored)
{
    RecordView view;
    view.valueName = name;
    view.storedSize = stored.size();
    // Tested before unscrambling and parsing, so no such work is spent on an oversized value.
    // Exactly 1048576 bytes is still accepted.
    if (stored.size() > maxRecordBytes) {
        view.tooLarge = true;
        return view;
    }
    // The name goes into the key, so it must be the one the value was found under.
    const QByteArray json = HandOverMessage::scrambleRecord(stored, HandOverMessage::recordKey(name));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // A valid JSON array ends here too: decoded and tooLarge both stay false, which problem()
    // reports as "not a hand-over record".
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return view;
    view.decoded = true;
    view.record = masked(document.object());
    return view;
}

QString RecordView::action() const
{
    // Qt's JSON getters turn a missing or mistyped step into an empty object or string, so this
    // gives empty text instead of failing.
    return record.value(QStringLiteral("params")).toObject().value(QStringLiteral("action")).toString();
}

namespace {
// Names are sending times in milliseconds: 13 digits today, never signed or padded.
std::optional<QDateTime> nameTime(const QString &name)
{
    // At most 15 digits keeps toLongLong() far from overflow; "007" and "-5" give no time.
    static const QRegularExpression digits(QStringLiteral("^[1-9][0-9]{0,14}$"));
    if (!digits.match(name).hasMatch())
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(name.toLongLong(), Qt::UTC);
}
} // namespace

QString RecordView::localTime() const
{
    const std::optional<QDateTime> time = nameTime(valueName);
    return time ? time->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) : QString();
}

QString RecordView::isoTime() const
{
    // Stays in UTC, unlike localTime(), so the JSON line does not depend on the computer's time
    // zone.
    const std::optional<QDateTime> time = nameTime(valueName);
    return time ? time->toString(Qt::ISODateWithMs) : QString();
}

QString RecordView::problem() const
{
    return tooLarge ? QStringLiteral("too large to be a record") : QStringLiteral("not a hand-over record");
}

QStringList RecordView::text() const
{
    const QString time = localTime().isEmpty() ? QStringLiteral("time unknown") : localTime();
    QStringList lines;
    if (!decoded) {
        lines << QStringLiteral("[%1] record %2: %3 (%4 bytes)").arg(time, shown(valueName), problem()).arg(storedSize);
        return lines;
    }
    const QJsonObject params = record.value(QStringLiteral("params")).toObject();
    const QString actionText = action().isEmpty() ? QStringLiteral("(no action)") : shown(action());
    // One arg() call fills all five places in a single pass, so a "%2" inside a record's text is
    // not taken for a placeholder.
    lines << QStringLiteral("[%1] %2  (record %3 from %4, %5)")
                 .arg(time, actionText, valueName, shown(record.value(QStringLiteral("module"))),
                      shown(record.value(QStringLiteral("userAgent"))));
    for (auto it = params.begin(); it != params.end(); ++it) {
        if (it.key() != QLatin1String("action"))
            lines << QStringLiteral("    %1 = %2").arg(shown(it.key()), shown(it.value()));
    }
    // Anything beyond the three members a record has is shown too, not silently dropped.
    for (auto it = record.begin(); it != record.end(); ++it) {
        const QString &key = it.key();
        if (key != QLatin1String("params") && key != QLatin1String("module") && key != QLatin1String("userAgent"))
            lines << QStringLiteral("    (record member) %1 = %2").arg(shown(key), shown(it.value()));
    }
    return lines;
}

QByteArray RecordView::jsonLine() const
{
    // For a name that is not a time, "time" is still present, as an empty string.
    QJsonObject line{{QStringLiteral("name"), valueName}, {QStringLiteral("time"), isoTime()}};
    if (decoded) {
        line.insert(QStringLiteral("record"), record);
    } else {
        line.insert(QStringLiteral("error"), problem());
        line.insert(QStringLiteral("size"), storedSize);
    }
    // Compact output escapes line breaks inside strings, so RecordWatcher::take() can end each
    // record with a single '\n'.
    return QJsonDocument(line).toJson(QJsonDocument::Compact);
}
