#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// One hand-over record for the client environment: the caller fills `params` (always
// with "action" first, then that action's entries) and calls send() once.
//
// send() writes {"module": "pelmora", "params": ..., "userAgent": ...} as indented
// JSON, scrambled with recordKey(name), as a new value of the hand-over key, named by
// the time of sending in milliseconds; then it broadcasts RecordPosted. It never
// throws: a record that cannot be written costs one log line and no broadcast.
class HandOverMessage {
public:
    static constexpr char moduleName[] = "pelmora";
    static constexpr char openFailedText[] = "Не удалось открыть ключ реестра!";
    static constexpr char writeFailedText[] = "Не удалось записать ключ реестра!";

    void send();

    // Lower-case hex MD5 of the UTF-8 value name followed by the record salt.
    static QByteArray recordKey(const QString &name);
    // Byte i XOR key[i mod key size]; applying it twice gives the input back.
    static QByteArray scrambleRecord(const QByteArray &bytes, const QByteArray &key);

    QJsonObject params;
    QJsonObject recordObject;

private:
    // Writes the record and announces it; the text of what failed, or null.
    const char *write();
};
