// pam_zemro.so: the PAM module that logs a user in with an enrolled token
// (login.h), for the auth stack alone. It reads its options, finds the
// user and the record file, makes one login and maps how it ended to a
// PAM result; it keeps nothing between calls.
//
// A stop signal during a login (the user's Ctrl-C at a console login, a
// display manager told to quit) must not leave the token waiting for a
// touch with its driver detached and the record's lock held. So while the
// login runs, SIGINT, SIGTERM, SIGHUP and SIGQUIT that the host does not
// ignore get a handler that only cancels the login's own cancel scope (a
// process-wide zm_cancel would end other users' waits in a host that serves
// several), and records the signal. The login then ends as unavailable,
// the token closed and the library stopped; the host's handlers are put
// back and each signal that came is raised again, so the host sees it as
// it would have without the module, only later.
#define PAM_SM_AUTH
#include "login.h"
#include "login_file.h"

#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <security/pam_modutil.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

using zm::login::Outcome;

// The longest wait for an enrolled token that timeout= may ask: a login
// prompt that waits longer looks hung.
constexpr unsigned int kMaxTimeoutS = 600;

struct Options {
    const char *file = zm::login::kDefaultFile;
    bool nullok = false;
    bool cue = false;
    bool debug = false;
    unsigned int timeout_s = 0;
};

// digits alone, at most kMaxTimeoutS.
bool read_seconds(const char *text, unsigned int &seconds) {
    if (*text == '\0') return false;
    unsigned int value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + unsigned(*c - '0');
        if (value > kMaxTimeoutS) return false;
    }
    seconds = value;
    return true;
}

const char *value_of(const char *arg, const char *name) {
    const size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 ? arg + n : nullptr;
}

// An option that is not known, or a bad value, is logged and left out: the
// rest of the line still holds.
Options read_options(pam_handle_t *pamh, int argc, const char **argv) {
    Options o;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (const char *v = value_of(arg, "file=")) {
            if (*v != '\0')
                o.file = v;
            else
                pam_syslog(pamh, LOG_ERR, "empty file= ignored");
        } else if (const char *t = value_of(arg, "timeout=")) {
            if (!read_seconds(t, o.timeout_s))
                pam_syslog(pamh, LOG_ERR, "bad timeout=%s ignored (seconds, at most %u)", t,
                           kMaxTimeoutS);
        } else if (std::strcmp(arg, "nullok") == 0) {
            o.nullok = true;
        } else if (std::strcmp(arg, "cue") == 0) {
            o.cue = true;
        } else if (std::strcmp(arg, "debug") == 0) {
            o.debug = true;
        } else {
            pam_syslog(pamh, LOG_ERR, "unknown option %s ignored", arg);
        }
    }
    return o;
}

// --- stop signals ------------------------------------------------------

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kStopCount = sizeof kStopSignals / sizeof kStopSignals[0];

// What the handler reaches: lock-free atomics, so that it stays
// async-signal-safe. One login of the process at a time owns them.
std::atomic<zm_cancel_scope *> g_scope{nullptr};
std::atomic<unsigned int> g_came{0};
static_assert(std::atomic<zm_cancel_scope *>::is_always_lock_free);
static_assert(std::atomic<unsigned int>::is_always_lock_free);

extern "C" void on_stop_signal(int signal) {
    const int saved = errno;
    for (size_t i = 0; i < kStopCount; ++i)
        if (kStopSignals[i] == signal) g_came.fetch_or(1u << i);
    if (zm_cancel_scope *scope = g_scope.load()) zm_cancel_scope_cancel(scope);
    errno = saved;
}

// The handlers of one login: installed while it lives, unless another
// login of this process (another thread's) has them already, when the
// host's stay as they are for this one.
class StopSignals {
public:
    explicit StopSignals(zm_cancel_scope *scope) {
        zm_cancel_scope *none = nullptr;
        owned_ = g_scope.compare_exchange_strong(none, scope);
        if (!owned_) return;
        g_came.store(0);
        struct sigaction mine {};
        mine.sa_handler = on_stop_signal;
        sigemptyset(&mine.sa_mask);
        for (const int s : kStopSignals) sigaddset(&mine.sa_mask, s);
        mine.sa_flags = SA_RESTART;
        for (size_t i = 0; i < kStopCount; ++i) {
            if (sigaction(kStopSignals[i], nullptr, &host_[i]) != 0) continue;
            if (host_[i].sa_handler == SIG_IGN && !(host_[i].sa_flags & SA_SIGINFO)) continue;
            installed_[i] = sigaction(kStopSignals[i], &mine, nullptr) == 0;
        }
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    ~StopSignals() { put_back(); }

    bool owned() const { return owned_; }
    static bool came() { return g_came.load() != 0; }

    // The host's handlers back; what came is kept for raise_again.
    void put_back() {
        if (!owned_) return;
        // Null first: a signal from here on only counts, its scope soon gone.
        g_scope.store(nullptr);
        for (size_t i = 0; i < kStopCount; ++i)
            if (installed_[i]) sigaction(kStopSignals[i], &host_[i], nullptr);
        came_ = g_came.exchange(0);
        owned_ = false;
    }

    // Each signal that came, to the host's handler (or its default action).
    void raise_again() {
        for (size_t i = 0; i < kStopCount; ++i)
            if (came_ & (1u << i)) raise(kStopSignals[i]);
        came_ = 0;
    }

private:
    bool owned_ = false;
    bool installed_[kStopCount] = {};
    struct sigaction host_[kStopCount] = {};
    unsigned int came_ = 0;
};

// --- one login ---------------------------------------------------------

struct Session {
    pam_handle_t *pamh = nullptr;
    const Options *options = nullptr;
    bool silent = false;
    const passwd *user = nullptr;
    bool drop = false;  // the file steps take the user's rights
    // What a drop to the user's rights saves of the module's, to take them
    // back; made afresh for each drop, which counts the groups it saves
    // into the room it was given.
    gid_t groups[PAM_MODUTIL_NGROUPS] = {};
    pam_modutil_privs privs{};
    const StopSignals *signals = nullptr;
};

void log_line(void *context, int priority, const std::string &line) {
    const Session &s = *static_cast<Session *>(context);
    if (priority == LOG_DEBUG && !s.options->debug) return;
    pam_syslog(s.pamh, priority, "%s", line.c_str());
}

void cue(void *context, uint32_t serial) {
    const Session &s = *static_cast<Session *>(context);
    if (s.options->cue && !s.silent) pam_info(s.pamh, "touch the token with serial %u", serial);
}

bool file_rights(void *context, bool users) {
    Session &s = *static_cast<Session *>(context);
    if (!s.drop) return true;
    if (users) {
        // PAM_MODUTIL_DEF_PRIVS's start, which C++ refuses for its -1 in a gid_t.
        s.privs = {s.groups, PAM_MODUTIL_NGROUPS, 0, gid_t(-1), uid_t(-1), 0};
        return pam_modutil_drop_priv(s.pamh, &s.privs, s.user) == 0;
    }
    if (pam_modutil_regain_priv(s.pamh, &s.privs) != 0) {
        pam_syslog(s.pamh, LOG_ERR, "cannot take back the module's own rights");
        return false;
    }
    return true;
}

bool cancelled(void *context) {
    const Session &s = *static_cast<Session *>(context);
    return s.signals != nullptr && s.signals->owned() && StopSignals::came();
}

int result_of(const Session &s, Outcome outcome) {
    const char *name = s.user->pw_name;
    switch (outcome) {
    case Outcome::success:
        if (s.options->debug) pam_syslog(s.pamh, LOG_DEBUG, "%s logged in with a token", name);
        return PAM_SUCCESS;
    case Outcome::wrong_answer:
        pam_syslog(s.pamh, LOG_NOTICE, "no token of %s answered right", name);
        return PAM_AUTH_ERR;
    case Outcome::no_token:
        pam_syslog(s.pamh, LOG_NOTICE, "no enrolled token of %s plugged in", name);
        return PAM_AUTHINFO_UNAVAIL;
    case Outcome::no_record:
        if (s.options->nullok) {
            if (s.options->debug)
                pam_syslog(s.pamh, LOG_DEBUG, "%s has no token enrolled: nullok", name);
            return PAM_IGNORE;
        }
        pam_syslog(s.pamh, LOG_NOTICE, "%s has no token enrolled", name);
        return PAM_USER_UNKNOWN;
    case Outcome::refused:
        pam_syslog(s.pamh, LOG_ERR, "the record file of %s was refused", name);
        return PAM_AUTHINFO_UNAVAIL;
    case Outcome::unavailable: break;
    }
    pam_syslog(s.pamh, LOG_ERR, "the login of %s with a token could not be made", name);
    return PAM_AUTHINFO_UNAVAIL;
}

int authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv) {
    const Options options = read_options(pamh, argc, argv);
    const char *name = nullptr;
    const int got = pam_get_user(pamh, &name, nullptr);
    if (got != PAM_SUCCESS) {
        pam_syslog(pamh, LOG_ERR, "cannot get the user: %s", pam_strerror(pamh, got));
        return got == PAM_CONV_AGAIN ? PAM_INCOMPLETE : got;
    }
    if (name == nullptr || *name == '\0') {
        pam_syslog(pamh, LOG_ERR, "no user name");
        return PAM_USER_UNKNOWN;
    }
    const passwd *user = pam_modutil_getpwnam(pamh, name);
    if (user == nullptr) {
        pam_syslog(pamh, LOG_NOTICE, "unknown user %s", name);
        return PAM_USER_UNKNOWN;
    }

    zm::login::LoginSettings settings;
    if (const char *why =
            zm::login::expand_path(options.file, user->pw_name, user->pw_dir, settings.path)) {
        pam_syslog(pamh, LOG_ERR, "no record file for %s from file=%s: %s", user->pw_name,
                   options.file, why);
        return PAM_AUTHINFO_UNAVAIL;
    }
    settings.user_id = user->pw_uid;
    settings.wait_ms = options.timeout_s * 1000;

    Session session;
    session.pamh = pamh;
    session.options = &options;
    session.silent = (flags & PAM_SILENT) != 0;
    session.user = user;
    // The device node is checked against the file-system uid, so only the
    // file steps run as the user, and only for a file the user controls.
    session.drop =
        geteuid() == 0 && user->pw_uid != 0 && zm::login::is_under(settings.path, user->pw_dir);
    if (options.debug)
        pam_syslog(pamh, LOG_DEBUG, "user %s, records %s (%s rights), wait %u s", user->pw_name,
                   settings.path.c_str(), session.drop ? "the user's" : "the module's",
                   options.timeout_s);

    zm_cancel_scope *scope = zm_cancel_scope_new();
    if (scope == nullptr) {
        pam_syslog(pamh, LOG_CRIT, "no memory for a cancel scope");
        return PAM_BUF_ERR;
    }
    settings.scope = scope;
    StopSignals signals(scope);
    if (!signals.owned() && options.debug)
        pam_syslog(pamh, LOG_DEBUG, "another login of this process catches the stop signals");
    session.signals = &signals;

    zm::login::LoginHooks hooks;
    hooks.context = &session;
    hooks.log = log_line;
    hooks.cue = cue;
    hooks.file_rights = file_rights;
    hooks.cancelled = cancelled;
    const Outcome outcome = zm::login::log_in(settings, hooks);
    const int result = result_of(session, outcome);

    signals.put_back();
    zm_cancel_scope_free(scope);
    signals.raise_again();
    return result;
}

}  // namespace

extern "C" {

PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t *pamh,
                                                                          int flags, int argc,
                                                                          const char **argv) {
    return authenticate(pamh, flags, argc, argv);
}

// The module grants no credentials of its own: the login is all it makes.
PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t *, int, int,
                                                                     const char **) {
    return PAM_SUCCESS;
}

}  // extern "C"
