#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// The hand-over records in the current user's "Vorlix"/"Orvane" store, read and written
// the way the client environment does: each value scrambled with the MD5 of its name
// and the record salt, computed here independently of the launcher's code.
struct HandOverRecords {
    struct Record {
        QString name;
        QByteArray json;
        QJsonObject object; // empty when json is not a JSON object
        QJsonObject params() const { return object.value(QStringLiteral("params")).toObject(); }
    };

    // Oldest first.
    static QList<Record> read();
    // The records whose "params"/"action" is `action`.
    static QList<Record> withAction(const QString &action);
    // The "params" of every record, oldest first.
    static QList<QJsonObject> params();
    // Stores `record` as the value `name`, as another program would leave it; returns
    // the JSON text stored (what read() gives back as `json`).
    static QByteArray write(const QString &name, const QJsonObject &record);
    // Stores any text, scrambled as a record would be.
    static void writeText(const QString &name, const QByteArray &text);
};
