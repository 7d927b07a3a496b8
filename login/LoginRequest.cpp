/*
 * Turns the fields the caller has filled in, plus facts read from the settings and the computer,
 * into one JSON object that envelope() encodes for posting. json() first settles whether the
 * request is a plain sign-in or a binding, as that decides whether a session can stand in for the
 * credentials. The object is built anew on each call, so two calls may differ in "uts".
 */
#include "login/LoginRequest.h"

#include "core/AppInfo.h"
#include "core/ClientEnvironment.h"
#include "core/Settings.h"
#include "login/LoginTexts.h"
#include "net/Payload.h"
#include "platform/Administrator.h"
#include "telemetry/MachineSerial.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSettings>
#include <QUrlQuery>

QString LoginRequest::md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

bool LoginRequest::isSessionId(const QByteArray &id)
{
    // The text is lowered before the match, so hexadecimal in capitals passes as well.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{40}$"));
    return pattern.match(QString::fromUtf8(id).toLower()).hasMatch();
}

bool LoginRequest::isPasswordDigest(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(text.toLower()).hasMatch();
}

QJsonObject LoginRequest::json() const
{
    Settings *settings = Settings::instance();
    const int projectNumber = settings ? settings->projectNumber : 0;
    const QString projectId = settings ? settings->projectId : QString();

    QJsonObject request;
    request.insert(QStringLiteral("format"), QStringLiteral("json"));
    request.insert(QStringLiteral("type"), QStringLiteral("auth"));
    request.insert(QStringLiteral("pid"), QString::number(projectNumber));
    // The key and the typed text go together or not at all: text left over from an earlier captcha
    // is dropped once the key is empty.
    if (!captchaKey.isEmpty() && !captchaText.isEmpty()) {
        request.insert(QStringLiteral("captcha_key"), QString::fromUtf8(captchaKey));
        request.insert(QStringLiteral("captcha_string"), captchaText);
    }
    const bool binding = !bindingCode.trimmed().isEmpty() && !bindingCompName.trimmed().isEmpty();
    if (binding) {
        // Replaces the "auth" inserted above, as an object holds one value for a key.
        request.insert(QStringLiteral("type"), QStringLiteral("bind"));
        request.insert(QStringLiteral("code"), bindingCode);
        request.insert(QStringLiteral("name"), bindingCompName);
    }
    // A session stands in for the credentials only in a binding; a plain sign-in sends login and
    // password even when a session is held.
    if (binding && isSessionId(sessionId)) {
        request.insert(QStringLiteral("sessid"), QString::fromUtf8(sessionId));
    } else {
        request.insert(QStringLiteral("login"), login);
        request.insert(QStringLiteral("password"), password);
    }
    if (projectId == QLatin1String(Settings::devProjectId))
        request.insert(QStringLiteral("branch"), QStringLiteral("dev"));
    if (!hwInfoQuery.isEmpty()) {
        // Percent-encoding is undone here, so "a%20b" goes out as "a b". An item named like a
        // field above replaces it.
        const QUrlQuery items(QString::fromUtf8(hwInfoQuery));
        for (const auto &item : items.queryItems(QUrl::FullyDecoded))
            request.insert(item.first, item.second);
    }
    QSettings orvane{QLatin1String(ClientEnvironment::organization),
                     QLatin1String(ClientEnvironment::orvaneApplication)};
    const QString referral =
        orvane
            .value(QStringLiteral("%1/%2").arg(QLatin1String(ClientEnvironment::referralGroup),
                                              QString::number(projectNumber)))
            .toString();
    if (!referral.isEmpty())
        request.insert(QStringLiteral("rsuid"), referral);
    request.insert(QStringLiteral("admin"), isAdmin() ? QStringLiteral("1") : QStringLiteral("0"));
    request.insert(QStringLiteral("version"), AppInfo::version());
    const QByteArray serial = machineSerial();
    // Text that fails isSerial() leaves the field out of the request.
    if (isSerial(QString::fromLatin1(serial)))
        request.insert(QStringLiteral("sn"), QString::fromLatin1(serial));
    request.insert(QStringLiteral("uts"), QString::number(QDateTime::currentMSecsSinceEpoch()));
    return request;
}

QByteArray LoginRequest::envelope() const
{
    return encodePayload(QJsonDocument(json()).toJson(QJsonDocument::Indented), QByteArray(LoginTexts::payloadKind));
}
