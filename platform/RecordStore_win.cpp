#include "platform/RecordStore.h"

#include <vector>

#include <windows.h>

// The registry key HKCU\Software\<organization>\<application>\<group>, where other
// programs of the service read and write the same values. Registry changes are seen
// by every process at once; nothing needs flushing for that.

namespace {

// Value names are at most 16383 characters. Records are small (a scrambled JSON object);
// a value larger than this is not one of them and is not read into memory.
constexpr DWORD maxValueBytes = 16 * 1024 * 1024;
constexpr DWORD maxNameChars = 16383;
// Another program can grow a value between asking its size and reading it.
constexpr int readAttempts = 4;

LPCWSTR wide(const QString &text)
{
    return reinterpret_cast<LPCWSTR>(text.utf16());
}

} // namespace

struct RecordStore::Private {
    HKEY key = nullptr;
    bool writable = false;

    ~Private()
    {
        if (key)
            RegCloseKey(key);
    }
};

RecordStore::RecordStore(const QString &organization, const QString &application, const QString &group)
    : d(std::make_unique<Private>())
{
    const QString path = QStringLiteral("Software\\%1\\%2\\%3").arg(organization, application, group);
    if (RegCreateKeyExW(HKEY_CURRENT_USER, wide(path), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                        nullptr, &d->key, nullptr) == ERROR_SUCCESS) {
        d->writable = true;
        return;
    }
    // Made read-only by a policy or by another program: the records can still be read.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(path), 0, KEY_READ, &d->key) != ERROR_SUCCESS)
        d->key = nullptr;
}

RecordStore::~RecordStore() = default;

bool RecordStore::isWritable() const
{
    return d->writable;
}

QStringList RecordStore::names() const
{
    QStringList names;
    if (!d->key)
        return names;
    std::vector<wchar_t> name(maxNameChars + 1);
    for (DWORD index = 0;; ++index) {
        DWORD length = DWORD(name.size());
        const LONG result = RegEnumValueW(d->key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS)
            break; // the key went away or changed under us: what was read stands
        // The unnamed default value is no record.
        if (length > 0)
            names.append(QString::fromWCharArray(name.data(), int(length)));
    }
    names.sort();
    names.removeDuplicates(); // a value added while enumerating can shift another into view twice
    return names;
}

bool RecordStore::contains(const QString &name) const
{
    return d->key && RegQueryValueExW(d->key, wide(name), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::optional<QByteArray> RecordStore::value(const QString &name, ReadFailure *failure) const
{
    const auto fail = [failure](ReadFailure why) {
        if (failure)
            *failure = why;
        return std::nullopt;
    };
    if (failure)
        *failure = ReadFailure::None;
    if (!d->key)
        return fail(ReadFailure::Open);
    for (int attempt = 0; attempt < readAttempts; ++attempt) {
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExW(d->key, wide(name), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            return fail(ReadFailure::Size);
        // Only binary values are records; a text or a number another program left under
        // the key is not.
        if (type != REG_BINARY || size > maxValueBytes)
            return fail(ReadFailure::Read);
        QByteArray bytes(int(size), Qt::Uninitialized);
        DWORD got = size;
        const LONG result = RegQueryValueExW(d->key, wide(name), nullptr, &type,
                                             reinterpret_cast<BYTE *>(bytes.data()), &got);
        if (result == ERROR_MORE_DATA)
            continue;
        if (result == ERROR_FILE_NOT_FOUND)
            return fail(ReadFailure::Size);
        if (result != ERROR_SUCCESS || type != REG_BINARY || got > size)
            return fail(ReadFailure::Read);
        bytes.truncate(int(got));
        return bytes;
    }
    return fail(ReadFailure::Read);
}

bool RecordStore::write(const QString &name, const QByteArray &bytes)
{
    if (!d->writable || name.isEmpty() || DWORD(bytes.size()) > maxValueBytes)
        return false;
    return RegSetValueExW(d->key, wide(name), 0, REG_BINARY, reinterpret_cast<const BYTE *>(bytes.constData()),
                          DWORD(bytes.size())) == ERROR_SUCCESS;
}

bool RecordStore::remove(const QString &name)
{
    if (!d->writable)
        return false;
    const LONG result = RegDeleteValueW(d->key, wide(name));
    // Gone already (another reader took it first) is what the caller wanted.
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}
