#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Named shared memory written by another program of the same user.
class SharedSegment {
public:
    // How long read() waits for the writer's lock: the writer holds it only while it
    // copies a few bytes in, so a lock held longer is stuck, or held on purpose.
    static constexpr int lockTimeoutMs = 2000;
    // Far above any real segment (a login and a password hash).
    static constexpr qint64 maxBytes = 1024 * 1024;

    // A copy of the whole segment, read under its lock. Nothing when no live segment of
    // that name exists (a segment left behind by a writer that has gone counts as none);
    // when the segment or its lock belongs to another user or is open to other users;
    // when it is larger than maxBytes; or when it cannot be attached, locked within
    // lockTimeoutMs or read. It may block for up to lockTimeoutMs: not on the GUI thread.
    static std::optional<QByteArray> read(const QString &key);
};
