#include "platform/AppendFile.h"
#include "platform/LongPath_win.h"

#include <windows.h>

namespace AppendFile {

namespace {

// Far beyond any log: locking a byte there keeps the file's bytes free to write.
constexpr DWORD lockOffsetHigh = 0x7fffffff;

HANDLE openForAppend(const std::wstring &native)
{
    // With the right to append and not the right to write, Windows puts every write at
    // the end of the file in one step; a handle that may write seeks to the end when
    // opened and then writes over whatever another process appended meanwhile. Sharing
    // deletion lets the file be moved aside while others have it open; reading lets
    // the handle take a byte-range lock.
    return CreateFileW(native.c_str(), FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool writeAndClose(HANDLE file, const QByteArray &bytes)
{
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == DWORD(bytes.size());
}

bool sameFile(HANDLE file, const std::wstring &native)
{
    HANDLE named = CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION a = {};
    BY_HANDLE_FILE_INFORMATION b = {};
    const bool same = GetFileInformationByHandle(file, &a) && GetFileInformationByHandle(named, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                      a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}

} // namespace

bool append(const QString &path, const QByteArray &bytes)
{
    HANDLE file = openForAppend(LongPath::wide(path));
    return file != INVALID_HANDLE_VALUE && writeAndClose(file, bytes);
}

bool appendBounded(const QString &path, const QByteArray &bytes, qint64 bound, const QString &olderPath)
{
    const std::wstring native = LongPath::wide(path);
    HANDLE file = openForAppend(native);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file, &size) || size.QuadPart < bound)
        return writeAndClose(file, bytes);
    // Full. Whoever holds the lock on the full file decides, and only about the file
    // it holds: if the name already leads elsewhere, another process has moved it.
    OVERLAPPED at = {};
    at.OffsetHigh = lockOffsetHigh;
    const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
    const bool stillNamed = locked && sameFile(file, native);
    const std::wstring older = LongPath::wide(olderPath);
    const bool moved = stillNamed && MoveFileExW(native.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING);
    if (!locked || (stillNamed && !moved))
        return writeAndClose(file, bytes); // closing drops the lock
    // The new file starts with this process's line when it moved the full one.
    const bool written = append(path, bytes);
    UnlockFileEx(file, 0, 1, 0, &at);
    CloseHandle(file);
    return written;
}

} // namespace AppendFile
