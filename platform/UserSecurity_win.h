#pragma once

// What several facilities need to keep their objects to the current user: the user's
// SID, a security descriptor that lets that user alone in, and the question whether an
// object that somebody else may have made first is this user's and closed to others.
// Windows only (picked by platform/CMakeLists.txt).

#include <windows.h>

#include <accctrl.h>

#include <QString>

#include <vector>

namespace UserSecurity {

// The SIDs that a kernel object of this user may grant access to without being open to
// other users: the user, the token's default owner (the Administrators group for an
// elevated administrator), the logon session, LocalSystem and the Administrators group.
class Token {
public:
    Token(); // reads the process token; valid() tells whether that worked
    bool valid() const { return !user.empty(); }

    PSID userSid() const { return sid(user); }
    // Whether `owner` is the user or the token's default owner.
    bool isOwnSid(PSID owner) const;
    // Whether an object owned by `owner` may be one of this user's programs: the user,
    // the token's default owner, the Administrators group (what an elevated program of
    // the user makes is owned by it) or LocalSystem. Neither of the last two could be
    // kept out of the user's objects anyway.
    bool isTrustedOwner(PSID owner) const;
    // Whether an access-allowed entry for `trustee` keeps the object private.
    bool isTrustedSid(PSID trustee) const;

private:
    static PSID sid(const std::vector<BYTE> &bytes)
    {
        return bytes.empty() ? nullptr : PSID(const_cast<BYTE *>(bytes.data()));
    }

    std::vector<BYTE> user;
    std::vector<BYTE> owner;
    std::vector<BYTE> logon;
};

// SECURITY_ATTRIBUTES whose DACL grants `access` to the current user alone; the handle
// is not inherited. Everything it points to lives in the object.
class PrivateAttributes {
public:
    explicit PrivateAttributes(DWORD access);
    PrivateAttributes(const PrivateAttributes &) = delete;
    PrivateAttributes &operator=(const PrivateAttributes &) = delete;

    bool valid() const { return ready; }
    SECURITY_ATTRIBUTES *get() { return ready ? &attributes : nullptr; }

private:
    std::vector<BYTE> userSid;
    std::vector<BYTE> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    bool ready = false;
};

// Whether the kernel object or file behind `handle` has a trusted owner (see
// Token::isTrustedOwner) and grants nobody else any access.
struct Privacy {
    enum class Verdict { Private, OwnedByAnother, OpenToOthers, Unreadable };
    Verdict verdict = Verdict::Unreadable;
    QString problem; // why it is not Private, for the log

    bool isPrivate() const { return verdict == Verdict::Private; }
};
Privacy privacyOf(HANDLE handle, SE_OBJECT_TYPE type);

} // namespace UserSecurity
