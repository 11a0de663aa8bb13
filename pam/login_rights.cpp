// A root thread's rights on files made a user's and given back
// (login_rights.h): the user's groups, then the file-system group and user,
// each read back, since setfsuid and setfsgid say nothing when they fail.
#include "login_rights.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zm::login {
namespace {

// glibc's setgroups gives every thread of the process the groups; the
// system call changes the calling thread's alone, as setfsuid does, so a
// login in one thread of a server leaves the others as they were.
bool set_thread_groups(const std::vector<gid_t> &groups) {
    return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

bool get_thread_groups(std::vector<gid_t> &groups) {
    const int count = getgroups(0, nullptr);
    if (count < 0) return false;
    groups.resize(size_t(count));
    const int got = getgroups(count, groups.data());
    if (got < 0) return false;
    groups.resize(size_t(got));
    return true;
}

// The groups of user, group among them. A user the system does not know,
// or whose groups cannot be read, gets group alone: fewer rights, never
// more.
std::vector<gid_t> groups_of(uid_t user, gid_t group) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {group};
    std::vector<gid_t> groups(32);
    for (int tries = 0; tries < 8; ++tries) {
        int count = int(groups.size());
        if (getgrouplist(found->pw_name, group, groups.data(), &count) >= 0) {
            groups.resize(size_t(count));
            return groups;
        }
        groups.resize(size_t(count) > groups.size() ? size_t(count) : groups.size() * 2);
    }
    return {group};
}

// The thread's file-system user and group now: a value no one has asks
// without changing them.
uid_t current_fsuid() { return uid_t(setfsuid(uid_t(-1))); }
gid_t current_fsgid() { return gid_t(setfsgid(gid_t(-1))); }

}  // namespace

UserRights::UserRights(uid_t user, gid_t group) {
    if (geteuid() != 0 || user == 0) return;
    const std::vector<gid_t> groups = groups_of(user, group);
    if (!get_thread_groups(old_groups_) || !set_thread_groups(groups)) {
        ok_ = false;
        return;
    }
    // The group first: once the user is not root, its capabilities on
    // files are gone, though setting the group's stays allowed.
    old_gid_ = gid_t(setfsgid(group));
    old_uid_ = uid_t(setfsuid(user));
    changed_ = true;
    if (current_fsgid() != group || current_fsuid() != user) {
        ok_ = false;
        setfsuid(old_uid_);
        setfsgid(old_gid_);
        set_thread_groups(old_groups_);
        changed_ = false;
    }
}

UserRights::~UserRights() {
    if (!changed_) return;
    setfsuid(old_uid_);
    setfsgid(old_gid_);
    set_thread_groups(old_groups_);
}

}  // namespace zm::login
