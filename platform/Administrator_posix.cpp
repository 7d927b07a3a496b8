/*
 * Checks the effective user ID first, then looks up each of the process's groups by name; a failed
 * group listing yields true, a failed name lookup just skips that group.
 */
#include "platform/Administrator.h"

#include <grp.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {
// The groups that Debian, Fedora/Arch and older Ubuntu give the right to administer.
constexpr const char *administratorGroups[] = {"sudo", "wheel", "admin"};

bool isAdministratorGroup(gid_t gid)
{
    std::vector<char> buffer(16384);
    group entry{};
    group *found = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->gr_name)
        return false;
    for (const char *name : administratorGroups)
        if (std::strcmp(found->gr_name, name) == 0)
            return true;
    return false;
}
} // namespace

bool isAdmin()
{
    if (geteuid() == 0)
        return true;
    const int count = getgroups(0, nullptr);
    if (count < 0)
        return true;
    // With no supplementary groups the extra slot makes the size 1, since 0 would only ask for the
    // count again.
    std::vector<gid_t> groups(size_t(count) + 1);
    const int read = getgroups(int(groups.size()), groups.data());
    if (read < 0)
        return true;
    groups.resize(size_t(read));
    // POSIX lets getgroups() leave out the effective group; a duplicate is harmless.
    groups.push_back(getegid());
    for (gid_t gid : groups)
        if (isAdministratorGroup(gid))
            return true;
    return false;
}
