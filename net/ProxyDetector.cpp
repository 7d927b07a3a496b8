#include "net/ProxyDetector.h"

#include <QRegularExpression>

namespace ProxyDetector {

namespace {

// The ports are written "{0,5}": QRegularExpression (PCRE) reads "{,5}" as the
// literal text "{,5}", not as "zero to five".
const QRegularExpression &credentialsPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^([^:;=]+):([^:;=]+)@([^:;=]+):([0-9]{0,5})$"));
    return pattern;
}

const QRegularExpression &hostPortPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^([^:;=]+):([0-9]{0,5})$"));
    return pattern;
}

// Not anchored: the http entry may stand anywhere in "ftp=...;http=...;https=...".
const QRegularExpression &protocolListPattern()
{
    static const QRegularExpression pattern(QStringLiteral("http=([^:;=]+):([0-9]{0,5})"));
    return pattern;
}

// An empty port capture means port 0. Five digits can exceed the largest port; such
// a value names no proxy rather than a wrapped-around one.
std::optional<QNetworkProxy> httpProxy(const QString &host, const QString &portText)
{
    const uint port = portText.toUInt();
    if (port > 65535)
        return std::nullopt;
    return QNetworkProxy(QNetworkProxy::HttpProxy, host, static_cast<quint16>(port));
}

} // namespace

std::optional<QNetworkProxy> proxyFromServerValue(const QString &serverValue)
{
    QRegularExpressionMatch match = credentialsPattern().match(serverValue);
    if (match.hasMatch()) {
        std::optional<QNetworkProxy> proxy = httpProxy(match.captured(3), match.captured(4));
        if (proxy) {
            proxy->setUser(match.captured(1));
            proxy->setPassword(match.captured(2));
        }
        return proxy;
    }
    match = hostPortPattern().match(serverValue);
    if (match.hasMatch())
        return httpProxy(match.captured(1), match.captured(2));
    match = protocolListPattern().match(serverValue);
    if (match.hasMatch())
        return httpProxy(match.captured(1), match.captured(2));
    return std::nullopt;
}

std::optional<QNetworkProxy> proxyFromSettings(const InternetSettings &settings)
{
    if (!settings.hasProxyEnable)
        return std::nullopt;
    if (settings.proxyEnable == 0)
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return proxyFromServerValue(settings.proxyServer);
}

void detectProxy()
{
    if (const std::optional<QNetworkProxy> proxy = proxyFromSettings(InternetSettings::read()))
        QNetworkProxy::setApplicationProxy(*proxy);
}

} // namespace ProxyDetector
