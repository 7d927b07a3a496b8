#include "SegmentPrivacy.h"

#include "platform/UserSecurity_win.h"

#include <windows.h>

#include <aclapi.h>

// Qt makes its file mapping and the semaphore of its lock without security attributes.
// Windows then gives them the token's owner and default access list, but that default
// is the system's to choose (Wine gives no owner and no access list at all, which the
// launcher rightly takes for an object anybody may have made). So the owner and an
// access list of one entry, this user, are set on both explicitly, before the
// credentials are written.

namespace {

// Qt's names: the lock is named like the segment, with its own prefix.
constexpr char segmentPrefix[] = "qipc_sharedmemory_";
constexpr char lockPrefix[] = "qipc_systemsem_";

DWORD restrictTo(HANDLE object, PSID user)
{
    EXPLICIT_ACCESS_W entry{};
    entry.grfAccessPermissions = GENERIC_ALL;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
    entry.Trustee.ptstrName = static_cast<LPWSTR>(user);
    PACL acl = nullptr;
    DWORD result = SetEntriesInAclW(1, &entry, nullptr, &acl);
    if (result != ERROR_SUCCESS)
        return result;
    // Protected: no entries inherited from anywhere else.
    result = SetSecurityInfo(object, SE_KERNEL_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                 PROTECTED_DACL_SECURITY_INFORMATION,
                             user, nullptr, acl, nullptr);
    LocalFree(acl);
    return result;
}

bool restrictNamed(HANDLE object, const QString &name, PSID user, QString &problem)
{
    if (!object) {
        problem = QStringLiteral("cannot open %1 to set its security (error %2)").arg(name).arg(GetLastError());
        return false;
    }
    const DWORD result = restrictTo(object, user);
    CloseHandle(object);
    if (result != ERROR_SUCCESS) {
        problem = QStringLiteral("cannot set the security of %1 (error %2)").arg(name).arg(result);
        return false;
    }
    return true;
}

} // namespace

namespace SegmentPrivacy {

bool keepToUser(const QString &nativeKey, QString &problem)
{
    if (!nativeKey.startsWith(QLatin1String(segmentPrefix))) {
        problem = QStringLiteral("unexpected name of the shared memory: %1").arg(nativeKey);
        return false;
    }
    const QString lockName = QLatin1String(lockPrefix) + nativeKey.mid(int(sizeof(segmentPrefix)) - 1);
    const UserSecurity::Token token;
    if (!token.valid()) {
        problem = QStringLiteral("cannot read this program's user (error %1)").arg(GetLastError());
        return false;
    }
    const DWORD access = WRITE_DAC | WRITE_OWNER;
    return restrictNamed(OpenFileMappingW(access, FALSE, reinterpret_cast<LPCWSTR>(nativeKey.utf16())), nativeKey,
                         token.userSid(), problem) &&
        restrictNamed(OpenSemaphoreW(access, FALSE, reinterpret_cast<LPCWSTR>(lockName.utf16())), lockName,
                      token.userSid(), problem);
}

} // namespace SegmentPrivacy
