// Working with a user's rights on files: a root process (a login's PAM
// module, zmloginenroll --user) that reads or writes a file in a user's
// home does it as that user would, so that a link or a folder the user
// made leads it nowhere the user could not go.
#ifndef ZM_PAM_LOGIN_RIGHTS_H
#define ZM_PAM_LOGIN_RIGHTS_H

#include <sys/types.h>

#include <vector>

namespace zm::login {

// While it lives, the calling thread's file-system rights are user's
// (setfsuid, setfsgid and the user's groups) when the process runs as root
// and user is another; otherwise nothing changes. ok() says whether the
// change was made (or needed none); the rights are given back when it goes.
class UserRights {
public:
    UserRights(uid_t user, gid_t group);
    ~UserRights();
    UserRights(const UserRights &) = delete;
    UserRights &operator=(const UserRights &) = delete;
    bool ok() const { return ok_; }

private:
    bool changed_ = false;
    bool ok_ = true;
    uid_t old_uid_ = 0;
    gid_t old_gid_ = 0;
    std::vector<gid_t> old_groups_;  // the thread's groups, given back with the rights
};

}  // namespace zm::login

#endif
