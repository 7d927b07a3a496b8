/*
 * Converts between the store's scrambled values and JSON. Reads go through read(), which
 * withAction() and params() build on, and writes go through writeText(). Nothing is cached: each
 * call goes back to the store.
 */
#include "HandOverRecords.h"
#include "HandOverRecordsStore.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace {

const QString salt = QStringLiteral("Tkvrplmqzdx");

// Scrambling and unscrambling are the same XOR.
QByteArray scramble(const QString &name, const QByteArray &bytes)
{
    // The key is the 32 characters of the hex text, not the 16 raw digest bytes, so byte 32 meets
    // key[0] again. As the name is part of it, a value moved to another name no longer
    // unscrambles.
    const QByteArray key = QCryptographicHash::hash((name + salt).toUtf8(), QCryptographicHash::Md5).toHex();
    QByteArray out(bytes.size(), '\0');
    for (int i = 0; i < bytes.size(); ++i)
        out[i] = char(bytes[i] ^ key[i % key.size()]);
    return out;
}

} // namespace

QList<HandOverRecords::Record> HandOverRecords::read()
{
    QList<Record> records;
    for (const auto &[name, bytes] : HandOverRecordsStore::values()) {
        const QByteArray json = scramble(name, bytes);
        // Text that does not parse still yields a record, with its json kept and an empty object.
        records.append({name, json, QJsonDocument::fromJson(json).object()});
    }
    return records;
}

QList<HandOverRecords::Record> HandOverRecords::withAction(const QString &action)
{
    QList<Record> matching;
    for (const Record &record : read())
        if (record.params().value(QStringLiteral("action")).toString() == action)
            matching.append(record);
    return matching;
}

QList<QJsonObject> HandOverRecords::params()
{
    QList<QJsonObject> all;
    for (const Record &record : read())
        all.append(record.params());
    return all;
}

QByteArray HandOverRecords::write(const QString &name, const QJsonObject &record)
{
    const QByteArray json = QJsonDocument(record).toJson();
    writeText(name, json);
    return json;
}

void HandOverRecords::writeText(const QString &name, const QByteArray &text)
{
    HandOverRecordsStore::write(name, scramble(name, text));
}
