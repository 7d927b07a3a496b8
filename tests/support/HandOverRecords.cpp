#include "HandOverRecords.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSettings>

QList<HandOverRecords::Record> HandOverRecords::read()
{
    QSettings store(QStringLiteral("Vorlix"), QStringLiteral("Orvane"));
    store.sync();
    store.beginGroup(QStringLiteral("bin data"));
    QStringList names = store.childKeys();
    names.sort();
    QList<Record> records;
    for (const QString &name : names) {
        const QByteArray scrambled = store.value(name).toByteArray();
        const QByteArray key =
            QCryptographicHash::hash((name + QStringLiteral("Tkvrplmqzdx")).toUtf8(), QCryptographicHash::Md5).toHex();
        QByteArray json(scrambled.size(), '\0');
        for (int i = 0; i < scrambled.size(); ++i)
            json[i] = char(scrambled[i] ^ key[i % key.size()]);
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
