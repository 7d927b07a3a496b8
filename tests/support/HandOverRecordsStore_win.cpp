/*
 * Keeps the records as binary values of one registry key. Reading collects and sorts the names
 * before it fetches any bytes, and leaves out what it cannot read; writing creates the key when it
 * is absent and ends the program on failure.
 */
#include "HandOverRecordsStore.h"

#include <QStringList>

#include <windows.h>

namespace {

const wchar_t keyPath[] = L"Software\\Vorlix\\Orvane\\bin data";

// Closes the key on each way out of the functions below, early returns included.
struct Key {
    HKEY handle = nullptr;
    ~Key()
    {
        if (handle)
            RegCloseKey(handle);
    }
};

} // namespace

std::vector<std::pair<QString, QByteArray>> HandOverRecordsStore::values()
{
    std::vector<std::pair<QString, QByteArray>> values;
    Key key;
    // A key that does not exist yet reads as no records.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_READ, &key.handle) != ERROR_SUCCESS)
        return values;
    QStringList names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[16384];
        // Set again each turn, because the call replaces the buffer's size with the length of the
        // name it found.
        DWORD length = 16384;
        if (RegEnumValueW(key.handle, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names << QString::fromWCharArray(name, int(length));
    }
    names.sort();
    for (const QString &name : names) {
        const auto *wideName = reinterpret_cast<const wchar_t *>(name.utf16());
        DWORD size = 0;
        // Without a buffer the call only reports the size, which the second call then needs.
        if (RegQueryValueExW(key.handle, wideName, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
            continue;
        QByteArray bytes(int(size), '\0');
        if (RegQueryValueExW(key.handle, wideName, nullptr, nullptr, reinterpret_cast<BYTE *>(bytes.data()), &size) !=
            ERROR_SUCCESS)
            continue;
        // The second call sets size to what it really copied, which may be less if the value
        // changed in between.
        bytes.truncate(int(size));
        values.emplace_back(name, bytes);
    }
    return values;
}

void HandOverRecordsStore::write(const QString &name, const QByteArray &bytes)
{
    Key key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                        &key.handle, nullptr) != ERROR_SUCCESS)
        qFatal("cannot open the records' registry key");
    if (RegSetValueExW(key.handle, reinterpret_cast<const wchar_t *>(name.utf16()), 0, REG_BINARY,
                       reinterpret_cast<const BYTE *>(bytes.constData()), DWORD(bytes.size())) != ERROR_SUCCESS)
        qFatal("cannot write the record %s", qPrintable(name));
}
