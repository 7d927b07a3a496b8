/*
 * Keeps each record as one key of a QSettings group, found under the same organization and
 * application names for reading and writing.
 */
#include "HandOverRecordsStore.h"

#include <QSettings>

namespace {
const QString group = QStringLiteral("bin data");
}

std::vector<std::pair<QString, QByteArray>> HandOverRecordsStore::values()
{
    QSettings store(QStringLiteral("Vorlix"), QStringLiteral("Orvane"));
    // Brings in what another process has written to the store meanwhile.
    store.sync();
    store.beginGroup(group);
    QStringList names = store.childKeys();
    names.sort();
    std::vector<std::pair<QString, QByteArray>> values;
    for (const QString &name : names)
        values.emplace_back(name, store.value(name).toByteArray());
    return values;
}

void HandOverRecordsStore::write(const QString &name, const QByteArray &bytes)
{
    QSettings store(QStringLiteral("Vorlix"), QStringLiteral("Orvane"));
    // The slash puts the key into the group that values() lists.
    store.setValue(group + QLatin1Char('/') + name, bytes);
}
