#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// A key of named binary values in a per-user store (the registry key
// Software\<organization>\<application>\<group> on Windows), shared with other
// programs: the hand-over records live in one. Every change is written through at
// once, so other processes see it.
class RecordStore {
public:
    // Opens the key for reading and writing, creating it when missing.
    RecordStore(const QString &organization, const QString &application, const QString &group);
    ~RecordStore();
    RecordStore(const RecordStore &) = delete;
    RecordStore &operator=(const RecordStore &) = delete;

    // False when the key cannot be opened for writing.
    bool isWritable() const;

    // Value names in ascending order.
    QStringList names() const;
    bool contains(const QString &name) const;
    // Why a value could not be read, in the steps a reader takes: opening the key,
    // asking for the value's size (the value is gone), reading it (it is not bytes).
    enum class ReadFailure { None, Open, Size, Read };
    // The value's bytes; nothing on failure, with `failure` (when given) telling which.
    std::optional<QByteArray> value(const QString &name, ReadFailure *failure = nullptr) const;

    // False when the value could not be stored.
    bool write(const QString &name, const QByteArray &bytes);
    // False when the value could not be removed.
    bool remove(const QString &name);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
