#pragma once

#include "platform/InternetSettings.h"

#include <QNetworkProxy>
#include <QString>

#include <optional>

// How the launcher picks its HTTP proxy from the user's internet settings.
namespace ProxyDetector {

// The HTTP proxy named by a "ProxyServer" text, trying in order
//   "user:password@host:port", "host:port", and an "http=host:port" entry anywhere in
//   a per-protocol list;
// the first form that matches wins. The port has at most five digits and is 0 when
// left empty ("host:"). Nothing when no form matches (a host without a port, a
// longer port or one above 65535, a list without an http entry).
std::optional<QNetworkProxy> proxyFromServerValue(const QString &serverValue);

// The application proxy the settings ask for: nothing when they make no choice or
// name no usable proxy (the current one then stays), a direct connection when the
// proxy is switched off, otherwise the proxy of proxyFromServerValue().
std::optional<QNetworkProxy> proxyFromSettings(const InternetSettings &settings);

// Reads the user's settings now and installs the result as the application-wide
// proxy, if there is one.
void detectProxy();

} // namespace ProxyDetector
