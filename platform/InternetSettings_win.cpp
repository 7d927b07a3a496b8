#include "platform/InternetSettings.h"

#include <QStringList>

#include <cstring>
#include <vector>

#include <windows.h>

// The user's proxy choice as the system's own dialog stores it, read from the registry
// each time so that a change made while the launcher runs is seen. Only the per-user
// key is read: a machine-wide policy that forces the per-machine key is not looked at
// (such a machine's users get direct connections, as with no choice made).

namespace {

const wchar_t keyPath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// An address text, a host list: a few hundred characters. Anything much longer is
// not a proxy setting and is not read.
constexpr DWORD maxTextBytes = 64 * 1024;

// "ProxyEnable" as an integer, in each form it is found in: REG_DWORD as the system's
// dialog writes it, REG_BINARY (little-endian bytes, as older versions and some
// deployment tools write it) and REG_SZ (a number as text, from scripts and policies).
// A text that is no number counts as 0, as reading it as an integer gives. False when
// there is no such value or it is of another type or size.
bool readSwitch(HKEY key, const wchar_t *name, DWORD *value)
{
    DWORD type = 0;
    BYTE data[64] = {};
    DWORD size = sizeof data - sizeof(wchar_t); // room for a terminator the text may lack
    if (RegQueryValueExW(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS)
        return false;
    switch (type) {
    case REG_DWORD:
        if (size != sizeof(DWORD))
            return false;
        memcpy(value, data, sizeof(DWORD));
        return true;
    case REG_BINARY:
        if (size == 0 || size > sizeof(quint64))
            return false;
        *value = 0;
        for (DWORD i = 0; i < size; ++i) {
            if (data[i] != 0)
                *value = 1; // only whether it is 0 matters
        }
        return true;
    case REG_SZ: {
        const QString text = QString::fromWCharArray(reinterpret_cast<const wchar_t *>(data),
                                                     int(size / sizeof(wchar_t)))
                                 .section(QChar(0), 0, 0)
                                 .trimmed();
        bool ok = false;
        const qlonglong number = text.toLongLong(&ok);
        *value = ok && number != 0 ? 1 : 0;
        return true;
    }
    default:
        return false;
    }
}

// A REG_SZ value; null when absent, of another type or too long.
QString readText(HKEY key, const wchar_t *name)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size > maxTextBytes)
        return QString();
    // Room for a terminator the value may lack.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = size;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &got) !=
            ERROR_SUCCESS ||
        got > size)
        return QString();
    QString text = QString::fromWCharArray(buffer.data(), int(got / sizeof(wchar_t)));
    const int end = text.indexOf(QChar(0));
    if (end >= 0)
        text.truncate(end);
    return text.isNull() ? QStringLiteral("") : text;
}

// "*" among the bypass entries exempts every host: the user asked for direct
// connections. Other entries ("<local>", single hosts, wildcards) exempt hosts one by
// one, which the launcher's process-wide proxy cannot express, so they change nothing.
bool bypassesEverything(const QString &overrideList)
{
    const QStringList entries = overrideList.split(QLatin1Char(';'));
    for (const QString &entry : entries) {
        if (entry.trimmed() == QLatin1String("*"))
            return true;
    }
    return false;
}

} // namespace

InternetSettings InternetSettings::read()
{
    InternetSettings settings;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return settings;
    DWORD enable = 0;
    if (readSwitch(key, L"ProxyEnable", &enable)) {
        settings.hasProxyEnable = true;
        settings.proxyEnable = enable != 0 ? 1 : 0;
    }
    settings.proxyServer = readText(key, L"ProxyServer");
    const QString overrideList = readText(key, L"ProxyOverride");
    RegCloseKey(key);

    if (settings.proxyEnable && bypassesEverything(overrideList))
        settings.proxyEnable = 0;
    return settings;
}
