#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Named shared memory written by another program of the service.
class SharedSegment {
public:
    // A copy of the whole segment, read under its lock. Nothing when no live segment of
    // that name exists (a segment left behind by a writer that has gone counts as none),
    // or when it cannot be attached, locked or read.
    static std::optional<QByteArray> read(const QString &key);
};
