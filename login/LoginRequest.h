#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// A sign-in as the authentication endpoint takes it: what the window collected, and
// what the service wants to know of this run and this computer (project, branch,
// hardware facts, referral, administrator rights, version, machine serial, time).
// Draws nothing; the window posts body() and acts on the answer (LoginAnswer).
struct LoginRequest {
    QString login;
    QString password; // lower-case hexadecimal MD5 of the password text; never the text
    QByteArray captchaKey;
    QString captchaText;
    // A one-time password and the computer's name bind the computer to the account.
    QString bindingCode;
    QString bindingCompName;
    // The session of an earlier answer: a binding then goes without login and password.
    QByteArray sessionId;
    QByteArray hwInfoQuery; // URL query text of GetHwInfo

    QJsonObject json() const;
    // json() in its envelope, as posted.
    QByteArray envelope() const;

    static QString md5Hex(const QString &text);
    static bool isSessionId(const QByteArray &id);
    static bool isPasswordDigest(const QString &text);
};
