#include "platform/RuntimeFolder.h"

#include "platform/UserSecurity_win.h"

#include <QDir>

#include <windows.h>

// Windows keeps named objects in the session's namespace and needs no folder for them.
// What stands in for the runtime folder is the user's own temporary folder
// (%LOCALAPPDATA%\Temp unless the user moved it), which Windows makes for the user with
// an access list that lets in only the user, the system and administrators. It is used
// only when it still is so: a folder that another user owns or may open is refused,
// never made private by force (that is the owner's decision).

RuntimeFolder::Place RuntimeFolder::locate()
{
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH + 1)
        return Place{State::CannotBeMade, QString(), QStringLiteral("the temporary folder is not known")};
    const QString nativePath = QString::fromWCharArray(buffer, int(length));
    const QString path = QDir::cleanPath(QDir::fromNativeSeparators(nativePath));

    if (!CreateDirectoryW(buffer, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return Place{State::CannotBeMade, path,
                     QStringLiteral("cannot be made: Windows error %1").arg(GetLastError())};

    // The folder itself, not what a reparse point in its place leads to.
    const HANDLE folder = CreateFileW(buffer, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return Place{State::CannotBeMade, path,
                     QStringLiteral("cannot be opened: Windows error %1").arg(GetLastError())};
    BY_HANDLE_FILE_INFORMATION info{};
    Place place{State::Ready, path, QString()};
    if (!GetFileInformationByHandle(folder, &info)) {
        place = Place{State::CannotBeMade, path, QStringLiteral("cannot be read")};
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        place = Place{State::CannotBeMade, path, QStringLiteral("is a link")};
    } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        place = Place{State::CannotBeMade, path, QStringLiteral("is not a folder")};
    } else {
        const UserSecurity::Privacy privacy = UserSecurity::privacyOf(folder, SE_FILE_OBJECT);
        if (!privacy.isPrivate())
            place = Place{privacy.verdict == UserSecurity::Privacy::Verdict::OwnedByAnother ? State::HeldByAnother
                                                                                            : State::CannotBeMade,
                          path, privacy.problem};
    }
    CloseHandle(folder);
    return place;
}
