// zmloginenroll's work: an enrolment, the list, a removal and a test of a
// user's login records (loginenroll.h). The records are the module's own
// (login_record.h, login_file.h), and the token is asked and the login
// made as the module does (login.h), so that what is enrolled here is
// what a login checks.
#include "loginenroll.h"

#include "login.h"
#include "login_file.h"
#include "login_rights.h"
#include "loginenroll_options.h"
#include "runner.h"
#include "stop_signals.h"
#include "wiped.h"
#include "zemro.h"

#include <pwd.h>
#include <sys/fsuid.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace zm::login {
namespace {

using zminfo::Failure;
using zminfo::refuse;
using zminfo::Run;

// How long a token that asks for a touch is given for it, as at a login.
constexpr unsigned int kTouchWaitMs = 30000;

constexpr int kFailed = 1;

// Whose records, where, and with which rights on files they are reached.
struct Target {
    std::string user;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string path;
    // Root working on another user's file in that user's home takes the
    // user's rights for each step on it, so that a link or folder the user
    // made leads nowhere the user could not go, and what it creates is the
    // user's. Anywhere else (a file under /etc) root's rights stay.
    bool users_rights = false;
};

// The target of the options: the user named (or the caller) and the path
// the pattern names for that user. False once refused.
bool find_target(Run &run, const LoginEnrolSettings &s, Target &t) {
    const uid_t caller = getuid();
    const passwd *pw = s.user ? getpwnam(s.user) : getpwuid(caller);
    if (pw == nullptr) {
        refuse(run, kFailed,
               s.user ? "no user " + std::string(s.user) : "the user running this is unknown");
        return false;
    }
    if (pw->pw_uid != caller && caller != 0) {
        refuse(run, kFailed, "only root may work on another user's records");
        return false;
    }
    t.user = pw->pw_name;
    t.uid = pw->pw_uid;
    t.gid = pw->pw_gid;
    const char *pattern = s.file ? s.file : kDefaultFile;
    if (const char *why = expand_path(pattern, pw->pw_name, pw->pw_dir, t.path)) {
        refuse(run, zminfo::kUsageStatus, std::string("--file: ") + why);
        std::fputs("try --help\n", stderr);
        return false;
    }
    t.users_rights = geteuid() == 0 && t.uid != 0 && is_under(t.path, pw->pw_dir);
    return true;
}

// The target user's rights on files while it lives, when they are due.
class StepRights {
public:
    explicit StepRights(const Target &t) {
        if (t.users_rights) rights_.emplace(t.uid, t.gid);
    }
    bool ok() const { return !rights_ || rights_->ok(); }

private:
    std::optional<UserRights> rights_;
};

// A stop signal ends the wait for another's lock on the file.
bool stopped(void *) { return zminfo::stop_requested(); }

constexpr char kNoRights[] = "the user's rights on files could not be taken";

// The user's records, read (locked when asked); false once refused. A
// missing file is no failure: file.fd stays -1 and no record is there.
bool read_records(Run &run, const Target &t, bool lock, RecordFile &file) {
    std::string why;
    Opened opened;
    {
        StepRights rights(t);
        if (!rights.ok()) {
            refuse(run, kFailed, kNoRights);
            return false;
        }
        opened = open_records(t.path, t.uid, lock, file, why, stopped);
    }
    if (opened == Opened::ok || opened == Opened::missing) return true;
    refuse(run, kFailed, why);
    return false;
}

// records written over file, or into a new file when there was none.
bool write_records(Run &run, const Target &t, const RecordFile &file,
                   const std::vector<LoginRecord> &records) {
    std::string why;
    bool written;
    {
        StepRights rights(t);
        if (!rights.ok()) {
            refuse(run, kFailed, kNoRights);
            return false;
        }
        written = file.fd >= 0 ? replace_records(file, records, why)
                               : create_records(t.path, records, why);
    }
    if (!written) refuse(run, kFailed, why + "; nothing was changed");
    return written;
}

std::vector<LoginRecord>::iterator find_serial(std::vector<LoginRecord> &records, uint32_t serial) {
    auto r = records.begin();
    while (r != records.end() && r->serial != serial) ++r;
    return r;
}

void cue(void *, uint32_t serial) {
    std::fprintf(stderr, "touch the token with serial %u; waiting up to %u s\n", serial,
                 kTouchWaitMs / 1000);
}

struct Answer {
    uint8_t bytes[kAnswerSize] = {};
    ~Answer() { zminfo::wipe(bytes, sizeof bytes); }
};

void fail_exchange(Run &run) {
    const bool no_touch = zm_errno == ZM_ERR_WOULD_BLOCK || zm_errno == ZM_ERR_TIMEOUT;
    zminfo::fail(run, no_touch ? Failure::no_touch : Failure::other);
}

void print_enrolment(Run &run, const Target &t, const LoginRecord &r, bool replaced) {
    if (run.json) {
        nlohmann::ordered_json done;
        done["serial"] = r.serial;
        done["slot"] = r.slot;
        done["label"] = r.label.empty() ? nullptr : nlohmann::ordered_json(r.label);
        done["user"] = t.user;
        done["file"] = t.path;
        done["replaced"] = replaced;
        zminfo::print_json(run.out, done);
        return;
    }
    zminfo::write_out(run.out, "enrolled the token with serial " + std::to_string(r.serial) +
                                   ", slot " + std::to_string(r.slot) + " for " + t.user + " in " +
                                   t.path + "\n");
    if (replaced) zminfo::write_out(run.out, "its earlier record is gone\n");
}

void enrol(Run &run, const LoginEnrolSettings &s, const Target &t) {
    zm_key *key = zminfo::open_token(run, s.common);
    if (key == nullptr) return;
    LoginRecord record;
    if (!zm_get_serial(key, 0, 0, &record.serial)) {
        zminfo::fail(run, Failure::other);
        return;
    }
    // The file is read and locked before the token is asked, so that a
    // refusal costs no touch and no other enrolment writes in between.
    RecordFile file;
    if (!read_records(run, t, true, file)) return;
    std::vector<LoginRecord> records = std::move(file.records);
    const auto old = find_serial(records, record.serial);
    const bool replacing = old != records.end();
    if (replacing && !s.replace) {
        refuse(run, kFailed,
               "the token with serial " + std::to_string(record.serial) +
                   " is enrolled already in " + t.path +
                   "; nothing was changed (--replace enrols it anew)");
        return;
    }
    if (!replacing && records.size() >= kMaxRecords) {
        refuse(run, kFailed,
               t.path + " holds " + std::to_string(kMaxRecords) +
                   " records, the most; nothing was changed");
        return;
    }
    record.slot = s.slot;
    if (s.label) record.label = s.label;
    if (!draw_challenge(record)) {
        refuse(run, kFailed, "no random bytes for the challenge");
        return;
    }
    LoginHooks hooks;
    hooks.cue = cue;
    {
        Answer answer;
        if (!ask_token(key, record, kTouchWaitMs, hooks, answer.bytes)) {
            fail_exchange(run);
            return;
        }
        if (!set_hash(record, answer.bytes)) {
            refuse(run, kFailed, "the token's answer could not be hashed");
            return;
        }
    }
    if (replacing)
        *old = record;
    else
        records.push_back(record);
    if (!write_records(run, t, file, records)) return;
    print_enrolment(run, t, record, replacing);
}

void list(Run &run, const Target &t) {
    RecordFile file;
    if (!read_records(run, t, false, file)) return;
    if (run.json) {
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        for (const LoginRecord &r : file.records) {
            nlohmann::ordered_json one;
            one["serial"] = r.serial;
            one["slot"] = r.slot;
            one["label"] = r.label.empty() ? nullptr : nlohmann::ordered_json(r.label);
            all.push_back(one);
        }
        zminfo::print_json(run.out, all);
        return;
    }
    for (const LoginRecord &r : file.records) {
        std::string line =
            "serial " + std::to_string(r.serial) + ", slot " + std::to_string(r.slot);
        if (!r.label.empty()) line += ", label " + r.label;
        zminfo::write_out(run.out, line + "\n");
    }
}

void remove(Run &run, const LoginEnrolSettings &s, const Target &t) {
    RecordFile file;
    if (!read_records(run, t, true, file)) return;
    std::vector<LoginRecord> records = std::move(file.records);
    const auto gone = find_serial(records, s.remove_serial);
    if (gone == records.end()) {
        refuse(run, kFailed,
               "no token with serial " + std::to_string(s.remove_serial) + " is enrolled in " +
                   t.path);
        return;
    }
    records.erase(gone);
    if (!write_records(run, t, file, records)) return;
    zminfo::write_out(run.out, "removed the token with serial " + std::to_string(s.remove_serial) +
                                   " for " + t.user + " from " + t.path + "\n");
}

// What a test's login tells its hooks.
struct TestLogin {
    const Run *run;
    const Target *target;
    std::optional<UserRights> rights;
    std::optional<uint32_t> answered;
};

// Errors and warnings are shown (a record that could not be rolled); the
// rest is the module's account for the system log.
void show_log(void *context, int priority, const std::string &line) {
    if (priority > LOG_WARNING) return;
    const auto *login = static_cast<const TestLogin *>(context);
    std::fprintf(stderr, "%s: %s\n", login->run->program, line.c_str());
}

bool file_rights(void *context, bool users) {
    auto *login = static_cast<TestLogin *>(context);
    if (!users) {
        login->rights.reset();
        // The token is reached next: with the caller's own rights, or not.
        return uid_t(setfsuid(uid_t(-1))) == geteuid();
    }
    if (!login->target->users_rights) return true;
    login->rights.emplace(login->target->uid, login->target->gid);
    return login->rights->ok();
}

void answered(void *context, uint32_t serial) {
    static_cast<TestLogin *>(context)->answered = serial;
}

void test(Run &run, const LoginEnrolSettings &s, const Target &t) {
    LoginSettings settings;
    settings.path = t.path;
    settings.user_id = t.uid;
    settings.wait_ms = s.common.wait_ms > 0 ? static_cast<unsigned int>(s.common.wait_ms) : 0;
    settings.touch_wait_ms = kTouchWaitMs;
    TestLogin login{&run, &t, std::nullopt, std::nullopt};
    LoginHooks hooks;
    hooks.context = &login;
    hooks.log = show_log;
    hooks.cue = cue;
    hooks.file_rights = file_rights;
    hooks.cancelled = stopped;
    hooks.answered = answered;
    const int no_token = run.exit->failure[size_t(Failure::no_token)];
    switch (log_in(settings, hooks)) {
    case Outcome::success:
        zminfo::write_out(run.out, login.answered
                                       ? "the token with serial " +
                                             std::to_string(*login.answered) + " answered right\n"
                                       : "an enrolled token answered right\n");
        return;
    case Outcome::wrong_answer:
        refuse(run, kFailed, "no enrolled token present answered right");
        return;
    case Outcome::no_token: refuse(run, no_token, "no enrolled token is present"); return;
    case Outcome::no_record:
        refuse(run, no_token, "no token is enrolled for " + t.user + " in " + t.path);
        return;
    case Outcome::refused: refuse(run, kFailed, t.path + " was refused"); return;
    case Outcome::unavailable:
        if (zm_errno == ZM_ERR_WOULD_BLOCK || zm_errno == ZM_ERR_TIMEOUT)
            refuse(run, run.exit->failure[size_t(Failure::no_touch)], "no touch was given");
        else
            refuse(run, kFailed, "the records or the token could not be used");
        return;
    }
}

void work(Run &run, const LoginEnrolSettings &s) {
    Target target;
    if (!find_target(run, s, target)) return;
    switch (s.action) {
    case Action::enrol: enrol(run, s, target); break;
    case Action::list: list(run, target); break;
    case Action::remove: remove(run, s, target); break;
    case Action::test: test(run, s, target); break;
    }
}

constexpr zminfo::Command<LoginEnrolSettings> kZmloginenroll = {
    "zmloginenroll", zminfo::kFamilyExit, read_login_enrol_options, work};

}  // namespace
}  // namespace zm::login

int zmloginenroll_run(int argc, char **argv) {
    return zminfo::run_command(zm::login::kZmloginenroll, argc, argv);
}
