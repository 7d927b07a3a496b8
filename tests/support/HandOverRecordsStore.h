#pragma once

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

// Where the client environment keeps the hand-over records, read and written with the
// system's own means rather than the launcher's: the "bin data" group of the current
// user's "Vorlix"/"Orvane" settings here, the registry key of that name on Windows
// (binary values there, which QSettings would read as text).
namespace HandOverRecordsStore {
// Every value's stored bytes, names in ascending order.
std::vector<std::pair<QString, QByteArray>> values();
void write(const QString &name, const QByteArray &bytes);
} // namespace HandOverRecordsStore
