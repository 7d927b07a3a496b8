#include "platform/UserSecurity_win.h"

#include <aclapi.h>
#include <sddl.h>

// Named kernel objects live in the session's namespace, which every process of the
// session shares, including those of another user started there (runas, a service
// impersonating). Whoever creates a name first sets its security, so an object found
// under a name is only trusted when its owner is this user (or the Administrators
// group, as for the user's elevated programs, or the system) and its DACL lets nobody
// else in.

namespace UserSecurity {

namespace {

std::vector<BYTE> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS which)
{
    DWORD size = 0;
    GetTokenInformation(token, which, nullptr, 0, &size);
    // The system's own structures: a few kilobytes even for users in many groups.
    if (size == 0 || size > 1024 * 1024)
        return {};
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, which, buffer.data(), size, &size))
        return {};
    return buffer;
}

std::vector<BYTE> copySid(PSID sid)
{
    if (!sid || !IsValidSid(sid))
        return {};
    const DWORD length = GetLengthSid(sid);
    std::vector<BYTE> copy(length);
    if (!CopySid(length, copy.data(), sid))
        return {};
    return copy;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    return IsWellKnownSid(sid, type) != FALSE;
}

} // namespace

Token::Token()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return;
    const std::vector<BYTE> userInfo = tokenInformation(token, TokenUser);
    const std::vector<BYTE> ownerInfo = tokenInformation(token, TokenOwner);
    const std::vector<BYTE> groupInfo = tokenInformation(token, TokenGroups);
    CloseHandle(token);
    if (userInfo.empty())
        return;
    user = copySid(reinterpret_cast<const TOKEN_USER *>(userInfo.data())->User.Sid);
    if (!ownerInfo.empty())
        owner = copySid(reinterpret_cast<const TOKEN_OWNER *>(ownerInfo.data())->Owner);
    if (!groupInfo.empty()) {
        const auto *groups = reinterpret_cast<const TOKEN_GROUPS *>(groupInfo.data());
        for (DWORD i = 0; i < groups->GroupCount; ++i) {
            if (groups->Groups[i].Attributes & SE_GROUP_LOGON_ID) {
                logon = copySid(groups->Groups[i].Sid);
                break;
            }
        }
    }
}

bool Token::isOwnSid(PSID candidate) const
{
    if (!candidate || !IsValidSid(candidate))
        return false;
    return (!user.empty() && EqualSid(candidate, sid(user))) || (!owner.empty() && EqualSid(candidate, sid(owner)));
}

bool Token::isTrustedOwner(PSID candidate) const
{
    if (isOwnSid(candidate))
        return true;
    return candidate && IsValidSid(candidate) &&
           (isWellKnown(candidate, WinBuiltinAdministratorsSid) || isWellKnown(candidate, WinLocalSystemSid));
}

bool Token::isTrustedSid(PSID trustee) const
{
    if (isOwnSid(trustee))
        return true;
    if (!logon.empty() && EqualSid(trustee, sid(logon)))
        return true;
    return isWellKnown(trustee, WinLocalSystemSid) || isWellKnown(trustee, WinBuiltinAdministratorsSid) ||
           isWellKnown(trustee, WinCreatorOwnerRightsSid);
}

PrivateAttributes::PrivateAttributes(DWORD access)
{
    const Token token;
    if (!token.valid())
        return;
    userSid = copySid(token.userSid());
    if (userSid.empty())
        return;
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(userSid.data());
    acl.resize(aclSize);
    auto *list = reinterpret_cast<ACL *>(acl.data());
    if (!InitializeAcl(list, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(list, ACL_REVISION, access, PSID(userSid.data())) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) ||
        // The owner too, so that an elevated administrator's objects are still the
        // user's own and not the Administrators group's.
        !SetSecurityDescriptorOwner(&descriptor, PSID(userSid.data()), FALSE))
        return;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
    ready = true;
}

Privacy privacyOf(HANDLE handle, SE_OBJECT_TYPE type)
{
    using Verdict = Privacy::Verdict;
    const Token token;
    if (!token.valid())
        return {Verdict::Unreadable, QStringLiteral("the process token cannot be read (error %1)").arg(GetLastError())};
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(handle, type, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS)
        return {Verdict::Unreadable, QStringLiteral("its security cannot be read (error %1)").arg(error)};
    Privacy privacy{Verdict::Private, QString()};
    if (!token.isTrustedOwner(owner)) {
        LPWSTR text = nullptr;
        privacy = {Verdict::OwnedByAnother,
                   QStringLiteral("it belongs to another user (%1)")
                       .arg(ConvertSidToStringSidW(owner, &text) && text ? QString::fromWCharArray(text)
                                                                           : QStringLiteral("unknown"))};
        if (text)
            LocalFree(text);
    } else if (!dacl) {
        privacy = {Verdict::OpenToOthers, QStringLiteral("it is open to everybody (no access list)")};
    } else {
        for (DWORD i = 0; i < dacl->AceCount && privacy.isPrivate(); ++i) {
            void *entry = nullptr;
            if (!GetAce(dacl, i, &entry)) {
                privacy = {Verdict::Unreadable, QStringLiteral("its access list cannot be read")};
                break;
            }
            const auto *header = static_cast<const ACE_HEADER *>(entry);
            // Deny entries and audit entries never open an object to anybody, and an entry
            // only handed down to what is made inside a folder does not open the folder.
            if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE ||
                (header->AceFlags & INHERIT_ONLY_ACE))
                continue;
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
                privacy = {Verdict::OpenToOthers,
                           QStringLiteral("its access list holds an entry of kind %1").arg(header->AceType)};
                break;
            }
            const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(entry);
            PSID trustee = PSID(const_cast<DWORD *>(&allowed->SidStart));
            if (allowed->Mask != 0 && !token.isTrustedSid(trustee))
                privacy = {Verdict::OpenToOthers, QStringLiteral("it is open to other users")};
        }
    }
    LocalFree(descriptor);
    return privacy;
}

} // namespace UserSecurity
