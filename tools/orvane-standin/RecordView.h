#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// One hand-over record as it was found in the store, unscrambled and readable, with
// any secret-looking parameter masked before it is shown or written anywhere.
class RecordView {
public:
    // Stored values above this size are not decoded: the launcher writes records of
    // a few kilobytes, and nothing but a damaged or foreign value is this large.
    static constexpr int maxRecordBytes = 1024 * 1024;

    // `stored` is the value as it lies in the store, scrambled.
    static RecordView decode(const QString &name, const QByteArray &stored);

    // Whether the value unscrambled into a JSON object.
    bool isRecord() const { return decoded; }
    QString name() const { return valueName; }
    QString action() const;
    // The sending time the value's name gives, in local time; empty when the name is
    // not a time.
    QString localTime() const;

    // Lines for the terminal: a heading, then one line per parameter.
    QStringList text() const;
    // One compact JSON object, without a line break: "name", "time" (UTC, ISO 8601)
    // and "record", or "error" and "size" when the value is no record.
    QByteArray jsonLine() const;

    // A copy of `object` with the value of every key that names a secret (a password,
    // a session id, a token) masked, at any depth.
    static QJsonObject masked(const QJsonObject &object);

private:
    QString isoTime() const;
    QString problem() const;

    QString valueName;
    int storedSize = 0;
    bool decoded = false;
    bool tooLarge = false;
    QJsonObject record; // masked already
};
