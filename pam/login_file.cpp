// The record file on disk (login_file.h): where it is, the checks it must
// pass before a word of it is read, the lock a login holds on it while it
// rolls a record, and its atomic rewrite. Every refusal and failure is a
// line for the log naming the path and the reason, never a record.
#include "login_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace zm::login {
namespace {

// O_NONBLOCK: a FIFO planted there opens at once, to be refused, instead of
// waiting for a writer.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr unsigned int kLockPolls = kLockWaitMs / kLockPollMs;
// Each time the file was renamed over while its lock was awaited, another
// login rolled a record in it; this many in a row is no longer that.
constexpr int kMaxReopens = 8;

std::string error_text(int error) {
    char buffer[128];
    return strerror_r(error, buffer, sizeof buffer);
}

std::string failure(const std::string &path, const char *step, int error) {
    return path + ": " + step + ": " + error_text(error);
}

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// A new file beside the records, removed when it goes unless it took the
// records' name.
struct TempFile {
    std::string name;
    int fd = -1;
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() {
        if (fd >= 0) close(fd);
        if (!name.empty()) unlink(name.c_str());
    }
};

// Null when st may hold the records of user_id, else why not.
const char *unsafe(const struct stat &st, uid_t user_id) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != user_id && st.st_uid != 0) return "owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by its group or by others";
    if (st.st_size < 0 || size_t(st.st_size) > kMaxFileSize) return "larger than 16384 bytes";
    static_assert(kMaxFileSize == 16384, "the refusal names the limit");
    return nullptr;
}

// The status of the open file fd, into st, and whether it may hold the
// records: Opened::ok, or refused or failed with why.
Opened check_status(int fd, const std::string &path, uid_t user_id, struct stat &st,
                    std::string &why) {
    if (fstat(fd, &st) != 0) {
        why = failure(path, "stat", errno);
        return Opened::failed;
    }
    if (const char *wrong = unsafe(st, user_id)) {
        why = path + ": " + wrong;
        return Opened::refused;
    }
    return Opened::ok;
}

void sleep_ms(unsigned int ms) {
    const timespec pause = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

bool wait_for_lock(int fd, const std::string &path, bool (*cancelled)(void *), void *context,
                   std::string &why) {
    for (unsigned int polls = 0;; ++polls) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            why = failure(path, "lock", errno);
            return false;
        }
        if (cancelled != nullptr && cancelled(context)) {
            why = path + ": the wait for its lock was cancelled";
            return false;
        }
        if (polls == kLockPolls) {
            why = path + ": locked by another for " + std::to_string(kLockWaitMs / 1000) + " s";
            return false;
        }
        sleep_ms(kLockPollMs);
    }
}

// All of fd, up to kMaxFileSize + 1 bytes (more says it grew past the bound).
bool read_all(int fd, std::string &text) {
    text.assign(kMaxFileSize + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += size_t(n);
    }
    text.resize(got);
    return true;
}

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Syncs the folder of path, so that a rename in it outlasts a crash.
bool sync_folder(const std::string &path) {
    const Descriptor folder(open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.fd >= 0 && fsync(folder.fd) == 0;
}

// text in a new file beside path (path.XXXXXX), with mode and, given like,
// like's owner and group; written, synced and closed.
bool write_temp(const std::string &path, const std::string &text, const RecordFile *like,
                mode_t mode, TempFile &temp, std::string &why) {
    std::string name = path + ".XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        why = failure(name, "create", errno);
        return false;
    }
    temp.name = name;
    temp.fd = fd;
    struct stat st;
    if (like != nullptr) {
        // Only root may give a file away; a user writing their own file
        // makes it theirs already.
        if (fstat(fd, &st) != 0) {
            why = failure(name, "stat", errno);
            return false;
        }
        if ((st.st_uid != like->owner || st.st_gid != like->group) &&
            fchown(fd, like->owner, like->group) != 0) {
            why = failure(name, "give it the records' owner", errno);
            return false;
        }
    }
    if (fchmod(fd, mode) != 0) {
        why = failure(name, "set its mode", errno);
        return false;
    }
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = failure(name, "write", errno);
            return false;
        }
        done += size_t(n);
    }
    if (fsync(fd) != 0) {
        why = failure(name, "sync", errno);
        return false;
    }
    temp.fd = -1;
    if (close(fd) != 0) {
        why = failure(name, "close", errno);
        return false;
    }
    return true;
}

// Makes the missing folders above path with mode 0700; those there are
// left as they are.
bool make_folders(const std::string &path, std::string &why) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (path[slash - 1] == '/') continue;
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            why = failure(folder, "make the folder", errno);
            return false;
        }
    }
    return true;
}

}  // namespace

const char *expand_path(const char *pattern, const char *user, const char *home,
                        std::string &path) {
    path.clear();
    if (pattern == nullptr) return "no path";
    if (user == nullptr || user[0] == '\0' || std::strchr(user, '/') != nullptr ||
        std::strcmp(user, ".") == 0 || std::strcmp(user, "..") == 0) {
        return "a user name that cannot stand in a path";
    }
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p != '%') {
            path += *p;
            continue;
        }
        switch (*++p) {  // the NUL after a final % is no sequence either
        case 'u': path += user; break;
        case 'h':
            if (home == nullptr || home[0] == '\0') {
                path.clear();
                return "no home folder";
            }
            path += home;
            break;
        case '%': path += '%'; break;
        default: path.clear(); return "a % sequence other than %u, %h and %%";
        }
    }
    if (path.empty() || path[0] != '/') {
        path.clear();
        return "not an absolute path";
    }
    if (path.size() >= PATH_MAX) {
        path.clear();
        return "a path longer than PATH_MAX";
    }
    return nullptr;
}

bool is_under(const std::string &path, const char *home) {
    if (home == nullptr || home[0] != '/') return false;
    std::string_view folder(home);
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (folder == "/") return !path.empty() && path[0] == '/';
    if (path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

RecordFile::~RecordFile() {
    if (fd >= 0) close(fd);  // gives up the lock with it
}

Opened open_records(const std::string &path, uid_t user_id, bool lock, RecordFile &file,
                    std::string &why, bool (*cancelled)(void *), void *context) {
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    file.path = path;
    file.records.clear();
    for (int reopens = 0; reopens <= kMaxReopens; ++reopens) {
        Descriptor fd(open(path.c_str(), kOpenFlags));
        if (fd.fd < 0) {
            const int error = errno;
            if (error == ENOENT) {
                why = path + ": no such file";
                return Opened::missing;
            }
            if (error == ELOOP) {
                why = path + ": a symbolic link, which is not followed";
                return Opened::refused;
            }
            why = failure(path, "open", error);
            return Opened::failed;
        }
        struct stat st;
        if (const Opened checked = check_status(fd.fd, path, user_id, st, why);
            checked != Opened::ok)
            return checked;
        if (lock) {
            if (!wait_for_lock(fd.fd, path, cancelled, context, why)) return Opened::failed;
            // Another login may have renamed its new file over the path
            // while this one waited: the records are in that file now.
            struct stat named;
            if (lstat(path.c_str(), &named) != 0) {
                if (errno == ENOENT) continue;
                why = failure(path, "stat", errno);
                return Opened::failed;
            }
            if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) continue;
            // Its owner or mode may have changed meanwhile too.
            if (const Opened checked = check_status(fd.fd, path, user_id, st, why);
                checked != Opened::ok)
                return checked;
        }
        std::string text;
        if (!read_all(fd.fd, text)) {
            why = failure(path, "read", errno);
            return Opened::failed;
        }
        char wrong[kWhySize];
        if (parse_records(text.data(), text.size(), file.records, wrong) != nullptr) {
            why = path + ": " + wrong;
            return Opened::refused;
        }
        file.fd = fd.release();
        file.owner = st.st_uid;
        file.group = st.st_gid;
        file.mode = st.st_mode & 07777;
        return Opened::ok;
    }
    why = path + ": renamed over again and again while its lock was awaited";
    return Opened::failed;
}

bool replace_records(const RecordFile &file, const std::vector<LoginRecord> &records,
                     std::string &why) {
    if (file.fd < 0) {
        why = file.path + ": not open";
        return false;
    }
    TempFile temp;
    if (!write_temp(file.path, format_records(records), &file, file.mode, temp, why)) return false;
    if (rename(temp.name.c_str(), file.path.c_str()) != 0) {
        why = failure(file.path, "rename the new records over it", errno);
        return false;
    }
    temp.name.clear();
    // The records are in place for every reader now; a folder that will
    // not sync puts at risk only their surviving a crash, not this login.
    sync_folder(file.path);
    return true;
}

bool create_records(const std::string &path, const std::vector<LoginRecord> &records,
                    std::string &why) {
    if (!make_folders(path, why)) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        why = path + ": there is a file there already";
        return false;
    }
    if (errno != ENOENT) {
        why = failure(path, "stat", errno);
        return false;
    }
    TempFile temp;
    if (!write_temp(path, format_records(records), nullptr, 0600, temp, why)) return false;
    // The new file takes the name only while none is there: a rename that
    // replaces nothing or, where the file system has none, a second link
    // (the temporary name goes with temp).
    if (renameat2(AT_FDCWD, temp.name.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        temp.name.clear();
    } else if ((errno != EINVAL && errno != ENOSYS) || link(temp.name.c_str(), path.c_str()) != 0) {
        why = errno == EEXIST ? path + ": there is a file there already"
                              : failure(path, "give the new records their name", errno);
        return false;
    }
    sync_folder(path);  // as in replace_records
    return true;
}

}  // namespace zm::login
