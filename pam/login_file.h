// Where a user's login records live and how the file is read and written:
// as input that another may have planted. A record file is used only when
// it is a regular file (never followed through a link), owned by the user
// or by root, and writable by nobody else. It is rewritten atomically (a
// new file beside it with the same owner and mode, synced, renamed over
// it) under a lock on the file, so two logins at once each see a whole
// record and leave one.
//
// These functions work with the caller's rights: the caller drops to the
// user's (login_rights.h) before it reads a file in the user's home.
#ifndef ZM_PAM_LOGIN_FILE_H
#define ZM_PAM_LOGIN_FILE_H

#include "login_record.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace zm::login {

// Where the records are when no file= is given, under the user's home.
inline constexpr char kDefaultFile[] = "%h/.config/zemro/login";

// The path that pattern names for user: %u the user's name, %h the home
// folder, %% a percent sign. Null and path filled, or why not (another %
// sequence, a user name with a '/' or that is "." or "..", a path that is
// not absolute or longer than PATH_MAX).
const char *expand_path(const char *pattern, const char *user, const char *home,
                        std::string &path);

// Whether path lies in the folder home (home itself, or below it).
bool is_under(const std::string &path, const char *home);

enum class Opened {
    ok,        // read, checked, locked when asked
    missing,   // no file there (ENOENT): the user has no records
    refused,   // a link, not a regular file, another's, writable by another,
               // too large, or records that do not parse: why says which
    failed,    // an error of the system (EACCES, EIO, ...): why says which
};

// An open record file: the descriptor (holding the lock, when taken) and
// what was read. Closed, and the lock given up, when it goes.
struct RecordFile {
    int fd = -1;
    std::string path;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::vector<LoginRecord> records;
    RecordFile() = default;
    RecordFile(const RecordFile &) = delete;
    RecordFile &operator=(const RecordFile &) = delete;
    ~RecordFile();
};

// How long open_records waits for another's lock on the file, trying
// again every kLockPollMs: the other is a login that rolls the record,
// which ends within its own bounded waits.
inline constexpr unsigned int kLockWaitMs = 60000;
inline constexpr unsigned int kLockPollMs = 50;

// Opens, checks and reads path, the file of the user user_id (root's files
// are taken too). With lock, an exclusive lock (flock) is taken first and
// held by file until it goes; a file renamed over meanwhile is opened
// again, so the records read are the newest. A lock still held by another
// after kLockWaitMs is failed; so is the wait when cancelled() (may be
// null) turns true. why: a line for the log, naming the
// path and what is wrong, never a record's contents.
Opened open_records(const std::string &path, uid_t user_id, bool lock, RecordFile &file,
                    std::string &why, bool (*cancelled)(void *) = nullptr,
                    void *context = nullptr);

// Replaces the records of file (opened with lock) by records: a new file
// beside it, owned and moded as the old, written, synced and renamed over
// it, and its folder synced. False, the old file left as it was, and why,
// when any step failed.
bool replace_records(const RecordFile &file, const std::vector<LoginRecord> &records,
                     std::string &why);

// Creates path with records (mode 0600, owned by whoever runs), making its
// missing folders with mode 0700, atomically as replace_records does; the
// enrol command's first write. False and why when it failed, or when a
// file is there already (then open_records and replace_records serve).
bool create_records(const std::string &path, const std::vector<LoginRecord> &records,
                    std::string &why);

}  // namespace zm::login

#endif
