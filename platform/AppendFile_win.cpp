#include "platform/AppendFile.h"

#include "platform/LongPath_win.h"

#include <windows.h>

namespace AppendFile {

bool append(const QString &path, const QByteArray &bytes)
{
    // With the right to append and not the right to write, Windows puts every write at
    // the end of the file in one step; a handle that may write seeks to the end when
    // opened and then writes over whatever another process appended meanwhile.
    const std::wstring native = LongPath::wide(path);
    HANDLE file = CreateFileW(native.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == DWORD(bytes.size());
}

} // namespace AppendFile
