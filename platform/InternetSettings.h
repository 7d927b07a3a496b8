#pragma once

#include <QString>

// The user's choice of an HTTP proxy, in the shape the launcher's proxy rules read:
// whether a proxy is switched on at all ("ProxyEnable") and the proxy address text
// ("ProxyServer": "host:port", "user:password@host:port" or a per-protocol list such
// as "ftp=a:21;http=b:3128"). Reading never fails; what the system does not say is
// reported as absent.
struct InternetSettings {
    // False when the user has made no choice: the caller then leaves the proxy alone.
    bool hasProxyEnable = false;
    // 0 means direct connections even when proxyServer names a proxy.
    int proxyEnable = 0;
    QString proxyServer;

    // The current user's settings, read afresh on every call.
    static InternetSettings read();
};
