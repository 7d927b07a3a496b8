#pragma once

#include <QMetaType>
#include <QString>

// A login and password that the client environment left in shared memory for an
// automatic sign-in. The password is already in its 32-hex-digit MD5 form.
struct SharedCredentials {
    QString login;
    QString password;

    // Both present: the launcher may sign in without asking.
    bool isComplete() const { return !login.isEmpty() && !password.isEmpty(); }

    // Reads the segment once. A missing, stale, unlockable or garbled segment gives
    // empty credentials, silently: the login window is then shown as usual.
    static SharedCredentials read();

    // Decodes the segment's bytes (a QVariantMap in QDataStream version 12).
    static SharedCredentials fromBytes(const QByteArray &bytes);
};

Q_DECLARE_METATYPE(SharedCredentials)
