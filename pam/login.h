// One login with a token, as the PAM module and zmloginenroll --test make
// it: the user's records read (login_file.h), an enrolled token found among
// those plugged in, its answer to its record's challenge checked against
// the record's hash, and on a match the challenge rolled (a new one drawn,
// the token's answer to it hashed, the file replaced) under the record's
// lock. The caller has started nothing: the library is started and stopped
// here, and the caller's rights are those the file is read with.
#ifndef ZM_PAM_LOGIN_H
#define ZM_PAM_LOGIN_H

#include "login_hash.h"
#include "zemro.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zm::login {

// How a login ended; the PAM module maps each to its result.
enum class Outcome {
    success,        // a token answered right (the record rolled, or a warning said why not)
    wrong_answer,   // enrolled tokens were present and none answered right
    no_token,       // no enrolled token plugged in, after the wait
    no_record,      // the user has no record file, or one with no record
    refused,        // the record file was refused (a link, another's, garbage, ...)
    unavailable,    // the file could not be read, or the token could not be used
                    // (the library would not start, a touch not given, a cancel)
};

// Where a login's words go: log lines (never a secret) and the touch cue.
struct LoginHooks {
    void *context = nullptr;
    // priority: a syslog priority (LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG).
    void (*log)(void *context, int priority, const std::string &line) = nullptr;
    // A token that asks for a touch: once per exchange that waits for one,
    // before the wait. Null: no cue.
    void (*cue)(void *context, uint32_t serial) = nullptr;
    // Called with true before the record file is read or written, and with
    // false after: a root caller takes the user's rights on files for a
    // file in the user's home there (the token is reached with the
    // caller's own). False from it fails the login as unavailable. Null:
    // the rights stay as they are.
    bool (*file_rights)(void *context, bool users) = nullptr;
    // Whether the login was asked to stop, for the waits that no cancel
    // scope reaches (another login's lock on the record file): true ends
    // them as unavailable. Null: they run their course.
    bool (*cancelled)(void *context) = nullptr;
    // The serial of the token that answered right, once it has (before the
    // record rolls): zmloginenroll --test names it. Null: not told.
    void (*answered)(void *context, uint32_t serial) = nullptr;
};

struct LoginSettings {
    std::string path;          // the record file
    uid_t user_id = 0;         // whose records they are (root's are taken too)
    unsigned int wait_ms = 0;  // for an enrolled token to be plugged in; 0: none
    // How long a token that asks for a touch is given for it, each exchange.
    unsigned int touch_wait_ms = 30000;
    // The calling thread's cancel scope, or null: cancelling it ends the
    // waits (for a token, for a touch) as unavailable, the token closed.
    zm_cancel_scope *scope = nullptr;
};

Outcome log_in(const LoginSettings &settings, const LoginHooks &hooks);

// The token's answer to a record's challenge from its slot, asked with no
// wait first and, when the token wants a touch, with the cue and a wait of
// touch_wait_ms; zmloginenroll's enrolment asks so too. False with
// zm_errno set when it failed.
bool ask_token(zm_key *key, const LoginRecord &record, unsigned int touch_wait_ms,
               const LoginHooks &hooks, uint8_t (&answer)[kAnswerSize]);

}  // namespace zm::login

#endif
