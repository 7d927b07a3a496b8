#include "platform/RecordStore.h"

#include <QSettings>

// Here the key is a group of the application's native settings store (an INI file
// under XDG_CONFIG_HOME). QSettings guards the file with a lock file and writes
// it whole by rename, so a reader in another process never sees half a file, and
// merges concurrent writers' values instead of dropping them.

struct RecordStore::Private {
    Private(const QString &organization, const QString &application) : settings(organization, application) {}

    QSettings settings;

    bool commit()
    {
        settings.sync();
        return settings.status() == QSettings::NoError;
    }
};

RecordStore::RecordStore(const QString &organization, const QString &application, const QString &group)
    : d(std::make_unique<Private>(organization, application))
{
    d->settings.beginGroup(group);
}

RecordStore::~RecordStore() = default;

bool RecordStore::isWritable() const
{
    return d->settings.isWritable() && d->settings.status() == QSettings::NoError;
}

QStringList RecordStore::names() const
{
    d->settings.sync(); // pick up what other processes wrote
    QStringList keys = d->settings.childKeys();
    keys.sort();
    return keys;
}

bool RecordStore::contains(const QString &name) const
{
    return d->settings.contains(name);
}

std::optional<QByteArray> RecordStore::value(const QString &name, ReadFailure *failure) const
{
    const auto fail = [failure](ReadFailure why) {
        if (failure)
            *failure = why;
        return std::nullopt;
    };
    if (failure)
        *failure = ReadFailure::None;
    if (d->settings.status() == QSettings::AccessError)
        return fail(ReadFailure::Open);
    const QVariant stored = d->settings.value(name);
    if (!stored.isValid())
        return fail(ReadFailure::Size);
    // Only byte strings are records; whatever else another program put there (a list,
    // a number that is no text) is not one.
    if (!stored.canConvert<QByteArray>())
        return fail(ReadFailure::Read);
    return stored.toByteArray();
}

bool RecordStore::write(const QString &name, const QByteArray &bytes)
{
    d->settings.setValue(name, bytes);
    return d->commit();
}

bool RecordStore::remove(const QString &name)
{
    d->settings.remove(name);
    return d->commit();
}
