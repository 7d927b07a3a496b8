/*
 * Ends processes whose executable lies under the install's folder, found by walking a system-wide
 * snapshot and comparing full image paths.
 */
#include "LauncherInstall.h"

#include <QDir>

#include <windows.h>
#include <tlhelp32.h>

void LauncherInstall::killStrays()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    // The trailing separator keeps a sibling folder "ab" from matching "a"; both sides are
    // lowercased because Windows paths ignore case.
    const QString folder = QDir::toNativeSeparators(dir.path() + QLatin1Char('/')).toLower();
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        wchar_t image[MAX_PATH * 4];
        DWORD length = MAX_PATH * 4;
        if (QueryFullProcessImageNameW(process, 0, image, &length) &&
            QString::fromWCharArray(image, int(length)).toLower().startsWith(folder))
            TerminateProcess(process, 1);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
}
