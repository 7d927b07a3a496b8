#include "platform/FileTransfer.h"
#include "platform/OwnedHandle_win.h"

#include "platform/FaultInjection.h"
#include "platform/LongPath_win.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <vector>

#include <windows.h>

// The codes are Windows' own (GetLastError), taken right after the call that failed and
// before a clean-up call can change them. Renames are write-through: MoveFileExW
// returns only once the change of name is on the disk, which is what syncFolder()
// waits for elsewhere.

namespace FileTransfer {

namespace {

// Every path goes to the system in its long form: a client under a deep user folder
// has files past MAX_PATH.
std::wstring native(const QString &path)
{
    return LongPath::wide(path);
}

// Opened for writing, which FlushFileBuffers needs, without keeping others from the
// file meanwhile.
// `flags` FILE_FLAG_OPEN_REPARSE_POINT flushes a link itself, never what it points to.
HANDLE openForFlush(const std::wstring &path, DWORD flags = 0)
{
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

int flushPath(const std::wstring &path)
{
    OwnedHandle file(openForFlush(path));
    if (!file.valid())
        return int(GetLastError());
    if (!FlushFileBuffers(file.get()))
        return int(GetLastError());
    return 0;
}

// The volume that holds `path`, as a device path ("\\?\Volume{...}") without the closing
// backslash that would name its root folder instead.
std::wstring volumeDevice(const std::wstring &path)
{
    wchar_t mountPoint[MAX_PATH + 1];
    wchar_t volume[MAX_PATH + 1];
    if (!GetVolumePathNameW(path.c_str(), mountPoint, MAX_PATH) ||
        !GetVolumeNameForVolumeMountPointW(mountPoint, volume, MAX_PATH))
        return std::wstring();
    std::wstring device(volume);
    if (!device.empty() && device.back() == L'\\')
        device.pop_back();
    return device;
}

// A game client holds some thousands of files; a tree far beyond that is not one.
constexpr int maxFlushedFiles = 200000;

} // namespace

int rename(const QString &from, const QString &to)
{
    // No MOVEFILE_REPLACE_EXISTING (the target must not exist) and no
    // MOVEFILE_COPY_ALLOWED (one call, same volume).
    if (!MoveFileExW(native(from).c_str(), native(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return int(GetLastError());
    return 0;
}

int copy(const QString &from, const QString &to, const QString &temporary)
{
    // The copy is made under the caller's temporary name beside the target and renamed
    // into place, so `to` never exists half-written. CopyFileExW carries the attributes
    // (read-only and the like), Windows' counterpart of the permission bits.
    const std::wstring target = native(to);
    const std::wstring part = native(temporary);
    SetFileAttributesW(part.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileW(part.c_str())) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            return int(error);
    }
    if (!CopyFileExW(native(from).c_str(), part.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS))
        return int(GetLastError());
    int error = 0;
    // A copied read-only file could not be flushed; its attributes go back after.
    const DWORD attributes = GetFileAttributesW(part.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(part.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    error = flushPath(part);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(part.c_str(), attributes);
    if (!error)
        FaultInjection::copyWritten();
    if (!error && !MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH))
        error = int(GetLastError());
    if (error) {
        SetFileAttributesW(part.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(part.c_str());
    }
    return error;
}

int keepCopy(const QString &from, const QString &to)
{
    if (FaultInjection::hardLinksRefused())
        return ERROR_INVALID_FUNCTION;
    if (!CreateHardLinkW(native(to).c_str(), native(from).c_str(), nullptr))
        return int(GetLastError());
    return 0;
}

bool linksUnsupported(int error)
{
    // FAT32 and exFAT answer ERROR_INVALID_FUNCTION; network redirectors and other file
    // system drivers ERROR_NOT_SUPPORTED or ERROR_INVALID_PARAMETER; a file at NTFS's
    // limit of 1023 names ERROR_TOO_MANY_LINKS.
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER ||
           error == ERROR_TOO_MANY_LINKS;
}

int replace(const QString &from, const QString &to)
{
    // One rename that takes the place of the old file. A running program's file may be
    // renamed but not replaced: the self-update moves the running launcher aside first.
    if (!MoveFileExW(native(from).c_str(), native(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return int(GetLastError());
    return 0;
}

int syncFile(const QString &path)
{
    return flushPath(native(path));
}

void startWriteBack(int handle)
{
    // Windows has no request that only starts the write-back: its lazy writer starts on
    // its own within a second, and FlushFileBuffers waits.
    Q_UNUSED(handle)
}

int syncFolder(const QString &path)
{
    // Every rename and creation here is write-through already, and Windows cannot
    // flush a folder for a user without the backup right. What is left is to report a
    // folder that is not there, as the other systems' open of the folder does.
    OwnedHandle folder(CreateFileW(native(path).c_str(), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.valid())
        return int(GetLastError());
    return 0;
}

int syncFileSystem(const QString &path)
{
    // Flushing the volume writes everything at once but takes an administrator, and not
    // every file system driver does it (ERROR_INVALID_FUNCTION).
    // The volume functions take a plain path (of the folder, well within MAX_PATH).
    const std::wstring device = volumeDevice(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString());
    if (!device.empty()) {
        OwnedHandle volume(CreateFileW(device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
        if (volume.valid()) {
            if (FlushFileBuffers(volume.get()))
                return 0;
            // A volume whose driver has no flush request (Wine's volumes answer
            // ERROR_INVALID_FUNCTION, as some network and RAM disks do), or one that
            // only an administrator may flush, still has files that can be flushed one
            // by one; any other failure is the disk's own.
            const DWORD error = GetLastError();
            if (error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED && error != ERROR_ACCESS_DENIED)
                return int(error);
        }
    }
    // Otherwise the files of the tree are flushed one by one: those written since the
    // last flush (the downloads just installed) are in it, and a file with nothing
    // dirty costs little. A file in use by a program (the running launcher, a game
    // file the game holds) is not one being installed and is passed over.
    const QFileInfo root(path);
    if (!root.exists())
        return ERROR_PATH_NOT_FOUND;
    if (root.isFile())
        return flushPath(native(root.absoluteFilePath()));
    QDirIterator files(root.absoluteFilePath(), QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    int flushed = 0;
    while (files.hasNext() && flushed < maxFlushedFiles) {
        // A link planted in the tree leads nowhere outside it.
        OwnedHandle handle(openForFlush(native(files.next()), FILE_FLAG_OPEN_REPARSE_POINT));
        if (!handle.valid()) {
            const DWORD error = GetLastError();
            if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_FILE_NOT_FOUND)
                continue;
            return int(error);
        }
        if (!FlushFileBuffers(handle.get()))
            return int(GetLastError());
        ++flushed;
    }
    return 0;
}

int lastError()
{
    // Qt's files call the Windows API, which leaves its code here, not in errno.
    return int(GetLastError());
}

void clearLastError()
{
    SetLastError(ERROR_SUCCESS);
}

bool isDiskFull(int error)
{
    // ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers do not name.
    constexpr int quotaExceeded = 1295;
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == quotaExceeded;
}

bool isHeld(int error)
{
    // Opened elsewhere without the sharing that a rename or a delete needs, a byte
    // range locked, or refused: Windows also answers ERROR_ACCESS_DENIED for a file
    // whose deletion is pending until its last handle closes, and while a scanner or
    // the search indexer has it open.
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

} // namespace FileTransfer
