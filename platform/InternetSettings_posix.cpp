#include "platform/InternetSettings.h"

#include <QUrl>

namespace {

// The conventional variables, lower case first as curl and wget read them.
QString environmentValue(const char *lower, const char *upper)
{
    const QString value = qEnvironmentVariable(lower);
    return value.isEmpty() ? qEnvironmentVariable(upper) : value;
}

// "http://user:pass@host:port/" and the bare "host:port" both become the address
// text without scheme and path. Credentials are decoded: they are handed to the
// proxy as they are, not put into a URL again.
bool serverTextFromProxyVariable(const QString &variable, QString *serverText)
{
    const bool hasScheme = variable.contains(QLatin1String("://"));
    // Without a scheme QUrl would take "host" in "host:port" for one.
    const QUrl url(hasScheme ? variable : QStringLiteral("http://") + variable);
    // Only an HTTP proxy can be expressed in the address text; a SOCKS or HTTPS
    // proxy named here is not ours to use.
    if (!url.isValid() || url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0)
        return false;
    if (url.host().isEmpty())
        return false;
    QString text;
    if (!url.userName().isEmpty()) {
        text = url.userName(QUrl::FullyDecoded);
        if (!url.password().isEmpty())
            text += QLatin1Char(':') + url.password(QUrl::FullyDecoded);
        text += QLatin1Char('@');
    }
    text += url.host();
    if (url.port() != -1)
        text += QLatin1Char(':') + QString::number(url.port());
    *serverText = text;
    return true;
}

} // namespace

InternetSettings InternetSettings::read()
{
    InternetSettings settings;
    const QString noProxy = environmentValue("no_proxy", "NO_PROXY").trimmed();
    if (noProxy == QLatin1String("*")) {
        // Every host is exempt: the user asked for direct connections.
        settings.hasProxyEnable = true;
        settings.proxyEnable = 0;
        return settings;
    }
    // Other no_proxy entries name single hosts; the launcher's proxy is process-wide
    // and cannot exempt hosts, so they do not change the choice.
    QString serverText;
    if (serverTextFromProxyVariable(environmentValue("http_proxy", "HTTP_PROXY"), &serverText)) {
        settings.hasProxyEnable = true;
        settings.proxyEnable = 1;
        settings.proxyServer = serverText;
    }
    return settings;
}
