#include "platform/OwnFile.h"
#include "platform/OwnedHandle_win.h"

#include "platform/LongPath_win.h"
#include "platform/UserSecurity_win.h"

#include <QDir>

#include <fcntl.h>
#include <io.h>

#include <windows.h>

#include <aclapi.h>

// FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself instead of what
// it leads to, and the checks on the handle then refuse it. GetFileType() tells a disk
// file from a pipe or a device (names such as "CON" lead to one), which are never read.

namespace {

std::wstring native(const QString &path)
{
    return LongPath::wide(path);
}

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE openHandle(const QString &path, DWORD access, DWORD share, DWORD disposition, bool followLink = false)
{
    return CreateFileW(native(path).c_str(), access, share, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// A plain file on a disk, neither a folder nor a reparse point.
bool isRegular(HANDLE handle, BY_HANDLE_FILE_INFORMATION *info)
{
    return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, info) &&
           !(info->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool ownedByThisUser(HANDLE handle)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    const UserSecurity::Token token;
    const bool own = token.valid() && token.isOwnSid(owner);
    LocalFree(descriptor);
    return own;
}

// Hands the handle over to a C runtime descriptor, which owns it from then on.
int descriptorOf(OwnedHandle &file, int flags)
{
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), flags | _O_BINARY);
    if (descriptor >= 0)
        file.release();
    return descriptor;
}

} // namespace

namespace OwnFile {

Content read(const QString &path, qint64 maxBytes)
{
    Content content;
    OwnedHandle file(openHandle(path, GENERIC_READ, shareAll, OPEN_EXISTING));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        content.status = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadStatus::Absent
                                                                                          : ReadStatus::Refused;
        return content;
    }
    content.status = ReadStatus::Refused;
    BY_HANDLE_FILE_INFORMATION info{};
    LARGE_INTEGER size{};
    if (!isRegular(file.get(), &info) || !GetFileSizeEx(file.get(), &size) || size.QuadPart > maxBytes)
        return content;
    // One byte more than it had tells a file that grew since it was looked at.
    QByteArray bytes(int(size.QuadPart + 1), Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), bytes.data() + total, DWORD(bytes.size() - total), &got, nullptr))
            return content;
        if (got == 0 || (total += got) == bytes.size())
            break;
    }
    if (total > size.QuadPart)
        return content;
    bytes.truncate(int(total));
    content.bytes = bytes;
    content.status = ReadStatus::Read;
    return content;
}

int openForReading(const QString &path, bool followLink)
{
    OwnedHandle file(openHandle(path, GENERIC_READ, shareAll, OPEN_EXISTING, followLink));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !isRegular(file.get(), &info))
        return -1;
    return descriptorOf(file, _O_RDONLY);
}

int create(const QString &path)
{
    // CREATE_NEW fails on any existing name, a link or a junction included.
    OwnedHandle file(openHandle(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !isRegular(file.get(), &info))
        return -1;
    return descriptorOf(file, _O_RDWR);
}

int reopen(const QString &path)
{
    OwnedHandle file(openHandle(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !isRegular(file.get(), &info) || info.nNumberOfLinks != 1 || !ownedByThisUser(file.get()))
        return -1;
    return descriptorOf(file, _O_RDWR);
}

} // namespace OwnFile
