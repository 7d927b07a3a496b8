#include "platform/ConfinedFile.h"
#include "platform/OwnedHandle_win.h"

#include "platform/LongPath_win.h"

#include <QDir>
#include <QStringList>

#include <fcntl.h>
#include <io.h>

#include <vector>

#include <windows.h>

// Windows has no open relative to a folder handle in its documented interface, but a
// folder that is open without FILE_SHARE_DELETE cannot be renamed, removed or
// replaced by a junction while the handle lives. So every folder on the way is opened
// in turn, itself and not what a reparse point (a symbolic link, a junction, a mount
// point) would lead to, checked, and kept open until the file is open: what was checked
// is what is used.
//
// Names are given to the system in the "\\?\" form, which turns off Win32's rewriting
// of names: "CON" or "aux.txt" stay file names instead of becoming devices, and a
// trailing dot or space is not dropped (which would open another file). A segment with
// a character Windows does not allow in a name (a ":" would open an alternate stream)
// is nothing.

namespace {

bool isAllowedSegment(const QString &segment)
{
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
        return false;
    for (const QChar c : segment) {
        if (c.unicode() < 32 || QStringLiteral("<>:\"\\|?*").contains(c))
            return false;
    }
    return true;
}

// "\\?\C:\folder" or "\\?\UNC\server\share\folder" of an absolute folder.
QString extendedPath(const QString &folder)
{
    return LongPath::extended(folder);
}

HANDLE openEntry(const QString &path, DWORD access, DWORD share, DWORD flags)
{
    return CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), access, share, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

// The folders on the way are shared for reading and writing but not for deletion: while
// the handle lives nobody can rename, remove or replace them.
constexpr DWORD keepInPlace = FILE_SHARE_READ | FILE_SHARE_WRITE;

qint64 unixSeconds(const FILETIME &time)
{
    const qint64 ticks = (qint64(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // 100 ns ticks since 1601-01-01.
    return ticks / 10000000 - Q_INT64_C(11644473600);
}

} // namespace

namespace ConfinedFile {

Entry open(const QString &folder, const QString &relativePath)
{
    Entry entry;
    const QStringList segments = relativePath.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (!isAllowedSegment(segment))
            return entry;
    }

    // The folder itself may be reached through links: it is the caller's to choose. It
    // is held in place like the others.
    QString path = extendedPath(folder);
    std::vector<OwnedHandle> folders;
    folders.emplace_back(openEntry(path, FILE_READ_ATTRIBUTES, keepInPlace, FILE_FLAG_BACKUP_SEMANTICS));
    if (!folders.back().valid())
        return entry;

    BY_HANDLE_FILE_INFORMATION info{};
    for (int i = 0; i + 1 < segments.size(); ++i) {
        path += QLatin1Char('\\') + segments.at(i);
        OwnedHandle next(openEntry(path, FILE_READ_ATTRIBUTES, keepInPlace,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
        if (!next.valid() || !GetFileInformationByHandle(next.get(), &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return entry;
        folders.push_back(std::move(next));
    }

    // The name itself, looked at without opening its content: a pipe or a device under
    // this name is not a disk file and is never read.
    path += QLatin1Char('\\') + segments.last();
    OwnedHandle looked(openEntry(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!looked.valid() || !GetFileInformationByHandle(looked.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return entry;
    entry.found = true;
    entry.modified = unixSeconds(info.ftLastWriteTime);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(looked.get()) != FILE_TYPE_DISK)
        return entry;
    entry.regular = true;

    // Opened for reading, again without following a reparse point, and checked to be
    // the very file that was looked at (volume and file index).
    OwnedHandle file(openEntry(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN));
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &opened))
        return entry;
    if ((opened.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        opened.dwVolumeSerialNumber != info.dwVolumeSerialNumber || opened.nFileIndexHigh != info.nFileIndexHigh ||
        opened.nFileIndexLow != info.nFileIndexLow)
        return entry;

    // The caller reads through a C runtime descriptor (QFile::open(int)); the descriptor
    // owns the handle from here on.
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
    if (descriptor >= 0) {
        file.release();
        entry.descriptor = descriptor;
    }
    return entry;
}

} // namespace ConfinedFile
