#include "platform/Administrator.h"

#include <vector>

#include <windows.h>

// The process token's group list, as the service has always been told: a member of the
// local Administrators group counts whether or not this process runs elevated. Under
// User Account Control the group is in the list of an unelevated token too, marked
// "deny only", which CheckTokenMembership would not count.

bool isAdmin()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_QUERY_SOURCE, &token))
        return true;
    DWORD size = 0;
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    const bool read = size > 0 && size <= 1024 * 1024 &&
                      GetTokenInformation(token, TokenGroups, buffer.data(), size, &size);
    CloseHandle(token);
    if (!read)
        return true;

    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof administrators;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize))
        return true;

    const auto *groups = reinterpret_cast<const TOKEN_GROUPS *>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        if (EqualSid(groups->Groups[i].Sid, administrators))
            return true;
    }
    return false;
}
