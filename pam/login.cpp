// One login with a token (login.h): the user's records read under their
// lock, the enrolled tokens plugged in found and asked in turn, and on the
// right answer the record's challenge rolled, so that an answer overheard
// once is worth nothing at the next login.
#include "login.h"

#include "login_file.h"

#include <string.h>
#include <syslog.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

namespace zm::login {
namespace {

// How often the list of tokens is read again while an enrolled one is
// waited for: a token plugged in is seen soon enough, and each look opens
// every token present.
constexpr unsigned int kPollMs = 200;

void say(const LoginHooks &hooks, int priority, const std::string &line) {
    if (hooks.log != nullptr) hooks.log(hooks.context, priority, line);
}

std::string token_name(uint32_t serial) {
    return "the token with serial " + std::to_string(serial);
}

// The library's words for its last failure.
std::string library_error() {
    const int code = zm_errno;
    const char *text = zm_strerror(code);
    std::string line = text != nullptr ? text : "error " + std::to_string(code);
    if (code == ZM_ERR_USB) {
        const char *usb = zm_usb_strerror();
        if (usb != nullptr && *usb != '\0') line += std::string(" (") + usb + ")";
    }
    return line;
}

bool stopped(const LoginHooks &hooks) {
    return hooks.cancelled != nullptr && hooks.cancelled(hooks.context);
}

bool stopped_thunk(void *hooks) { return stopped(*static_cast<const LoginHooks *>(hooks)); }

// The caller's rights on files for the user's, while it lives (the hook).
class FileRights {
public:
    explicit FileRights(const LoginHooks &hooks) : hooks_(hooks) {
        if (hooks_.file_rights != nullptr) ok_ = held_ = hooks_.file_rights(hooks_.context, true);
    }
    ~FileRights() { give_back(); }
    // The caller's own rights back; false when they could not be had, and a
    // login that goes on without them would reach the token as the user.
    bool give_back() {
        if (!held_) return true;
        held_ = false;
        return hooks_.file_rights(hooks_.context, false);
    }
    FileRights(const FileRights &) = delete;
    FileRights &operator=(const FileRights &) = delete;
    bool ok() const { return ok_; }

private:
    const LoginHooks &hooks_;
    bool ok_ = true;
    bool held_ = false;
};

// The library, started for the login and stopped on every way out.
class Library {
public:
    Library() : started_(zm_init() != 0) {}
    ~Library() {
        if (started_) zm_release();
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    bool started() const { return started_; }

private:
    bool started_;
};

// The caller's cancel scope entered, and the one before it put back.
class Scope {
public:
    explicit Scope(zm_cancel_scope *scope) : entered_(scope != nullptr) {
        if (entered_) previous_ = zm_cancel_scope_enter(scope);
    }
    ~Scope() {
        if (entered_) zm_cancel_scope_enter(previous_);
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

private:
    bool entered_;
    zm_cancel_scope *previous_ = nullptr;
};

struct CloseKey {
    void operator()(zm_key *key) const { zm_close_key(key); }
};
using Key = std::unique_ptr<zm_key, CloseKey>;

struct Answer {
    uint8_t bytes[kAnswerSize] = {};
    Answer() = default;
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;
    ~Answer() { explicit_bzero(bytes, sizeof bytes); }
};

const LoginRecord *record_of(const std::vector<LoginRecord> &records, uint32_t serial) {
    for (const LoginRecord &r : records)
        if (r.serial == serial) return &r;
    return nullptr;
}

enum class Listed { found, none, failed };

// The serials of the enrolled tokens plugged in and ready, in list order.
Listed list_enrolled(const std::vector<LoginRecord> &records, std::vector<uint32_t> &serials,
                     const LoginHooks &hooks) {
    serials.clear();
    unsigned int count = 0;
    if (!zm_list_keys(nullptr, 0, &count)) {
        say(hooks, LOG_ERR, "cannot list the tokens: " + library_error());
        return Listed::failed;
    }
    if (count == 0) return Listed::none;
    std::vector<zm_key_info> keys(count);
    unsigned int now = 0;
    if (!zm_list_keys(keys.data(), count, &now)) {
        say(hooks, LOG_ERR, "cannot list the tokens: " + library_error());
        return Listed::failed;
    }
    // A token unplugged since the count leaves fewer records filled.
    keys.resize(now < count ? now : count);
    for (const zm_key_info &k : keys) {
        if (k.state != ZM_KEY_READY || !k.has_serial) continue;
        if (record_of(records, k.serial) == nullptr) continue;
        serials.push_back(k.serial);
    }
    return serials.empty() ? Listed::none : Listed::found;
}

void sleep_a_poll() {
    timespec pause{0, long(kPollMs) * 1000000L};
    // A signal ends the pause early: the next look sees a cancel at once.
    nanosleep(&pause, nullptr);
}

// Looks for the enrolled tokens, again every kPollMs while wait_ms lasts.
Listed find_enrolled(const std::vector<LoginRecord> &records, unsigned int wait_ms,
                     std::vector<uint32_t> &serials, const LoginHooks &hooks) {
    const unsigned int polls = wait_ms / kPollMs + (wait_ms % kPollMs != 0);
    for (unsigned int poll = 0;; ++poll) {
        const Listed listed = list_enrolled(records, serials, hooks);
        if (listed != Listed::none) {
            if (poll > 0)
                say(hooks, LOG_DEBUG, "enrolled token found at look " + std::to_string(poll + 1));
            return listed;
        }
        if (poll == polls) {
            if (wait_ms > 0)
                say(hooks, LOG_DEBUG,
                    "no enrolled token after " + std::to_string(poll + 1) + " looks");
            return Listed::none;
        }
        if (stopped(hooks)) {
            say(hooks, LOG_ERR, "stopped while waiting for an enrolled token");
            return Listed::failed;
        }
        sleep_a_poll();
    }
}

bool no_touch_or_cancel() {
    return zm_errno == ZM_ERR_WOULD_BLOCK || zm_errno == ZM_ERR_TIMEOUT ||
           zm_errno == ZM_ERR_CANCELLED;
}

// The token's answer to a fresh challenge, its hash in record, and the
// file replaced: the right answer of this login is no use at the next. A
// roll that fails leaves the old challenge, which still serves; false only
// when the caller's rights were not had back.
bool roll(zm_key *key, const RecordFile &file, size_t index, const LoginSettings &settings,
          const LoginHooks &hooks) {
    const uint32_t serial = file.records[index].serial;
    std::vector<LoginRecord> records = file.records;
    LoginRecord &next = records[index];
    if (!draw_challenge(next)) {
        say(hooks, LOG_WARNING, "cannot draw a new challenge for " + token_name(serial));
        return true;
    }
    {
        Answer answer;
        if (!ask_token(key, next, settings.touch_wait_ms, hooks, answer.bytes)) {
            say(hooks, LOG_WARNING,
                token_name(serial) + " gave no answer to its new challenge: " + library_error() +
                    "; the challenge stays");
            return true;
        }
        if (!set_hash(next, answer.bytes)) {
            say(hooks, LOG_WARNING, "cannot hash the new answer of " + token_name(serial));
            return true;
        }
    }
    std::string why;
    FileRights rights(hooks);
    if (!rights.ok()) {
        say(hooks, LOG_WARNING, "cannot take the user's rights to roll the challenge");
        return true;
    }
    const bool replaced = replace_records(file, records, why);
    if (!rights.give_back()) {
        say(hooks, LOG_ERR, "cannot take the caller's rights back after the roll");
        return false;
    }
    if (replaced)
        say(hooks, LOG_DEBUG, "rolled the challenge of " + token_name(serial));
    else
        say(hooks, LOG_WARNING, "the challenge of " + token_name(serial) + " stays: " + why);
    return true;
}

enum class Tried { right, wrong, stop, skipped };

// One present enrolled token: opened, asked, checked, and rolled when right.
Tried try_token(const RecordFile &file, uint32_t serial, const LoginSettings &settings,
                const LoginHooks &hooks) {
    size_t index = 0;
    while (file.records[index].serial != serial) ++index;
    const LoginRecord &record = file.records[index];
    zm_errno = 0;
    const Key key(zm_open_key_by_serial(serial));
    if (!key) {
        say(hooks, LOG_ERR, "cannot open " + token_name(serial) + ": " + library_error());
        return zm_errno == ZM_ERR_CANCELLED ? Tried::stop : Tried::skipped;
    }
    bool right = false;
    {
        Answer answer;
        zm_errno = 0;
        if (!ask_token(key.get(), record, settings.touch_wait_ms, hooks, answer.bytes)) {
            say(hooks, LOG_ERR, token_name(serial) + " gave no answer: " + library_error());
            return no_touch_or_cancel() ? Tried::stop : Tried::skipped;
        }
        right = answer_matches(record, answer.bytes);
    }
    if (!right) {
        say(hooks, LOG_NOTICE, token_name(serial) + " answered wrong");
        return Tried::wrong;
    }
    say(hooks, LOG_DEBUG, token_name(serial) + " answered right");
    if (hooks.answered != nullptr) hooks.answered(hooks.context, serial);
    return roll(key.get(), file, index, settings, hooks) ? Tried::right : Tried::stop;
}

Outcome open_file(const LoginSettings &settings, const LoginHooks &hooks, RecordFile &file) {
    std::string why;
    Opened opened = Opened::failed;
    {
        FileRights rights(hooks);
        if (!rights.ok()) {
            say(hooks, LOG_ERR, "cannot take the user's rights to read " + settings.path);
            return Outcome::unavailable;
        }
        opened = open_records(settings.path, settings.user_id, true, file, why, stopped_thunk,
                              const_cast<LoginHooks *>(&hooks));
        if (!rights.give_back()) {
            say(hooks, LOG_ERR, "cannot take the caller's rights back after reading the records");
            return Outcome::unavailable;
        }
    }
    switch (opened) {
    case Opened::ok:
        if (!file.records.empty()) return Outcome::success;
        say(hooks, LOG_NOTICE, settings.path + " holds no record");
        return Outcome::no_record;
    case Opened::missing:
        say(hooks, LOG_NOTICE, "no record file " + settings.path);
        return Outcome::no_record;
    case Opened::refused:
        say(hooks, LOG_ERR, "refused the record file: " + why);
        return Outcome::refused;
    case Opened::failed: break;
    }
    say(hooks, LOG_ERR, "cannot read the record file: " + why);
    return Outcome::unavailable;
}

}  // namespace

// see login.h
bool ask_token(zm_key *key, const LoginRecord &record, unsigned int touch_wait_ms,
               const LoginHooks &hooks, uint8_t (&answer)[kAnswerSize]) {
    const uint8_t command = record.slot == 1 ? ZM_CMD_CHALLENGE20_1 : ZM_CMD_CHALLENGE20_2;
    const auto length = unsigned(record.challenge_size);
    uint8_t response[ZM_CHALLENGE20_MIN_SIZE] = {};
    // No wait first: a token that needs no touch answers at once, and the
    // cue shows only when a touch is wanted.
    int ok = zm_challenge_response_wait(key, command, 0, length, record.challenge.data(),
                                        sizeof response, response);
    if (!ok && zm_errno == ZM_ERR_WOULD_BLOCK) {
        if (hooks.cue != nullptr) hooks.cue(hooks.context, record.serial);
        zm_errno = 0;
        ok = zm_challenge_response_wait(key, command, touch_wait_ms, length,
                                        record.challenge.data(), sizeof response, response);
    }
    if (ok) memcpy(answer, response, kAnswerSize);
    explicit_bzero(response, sizeof response);
    return ok != 0;
}

// see login.h
Outcome log_in(const LoginSettings &settings, const LoginHooks &hooks) {
    RecordFile file;
    if (const Outcome o = open_file(settings, hooks, file); o != Outcome::success) return o;

    const Library library;
    if (!library.started()) {
        say(hooks, LOG_ERR, "cannot start the token library: " + library_error());
        return Outcome::unavailable;
    }
    const Scope scope(settings.scope);

    std::vector<uint32_t> serials;
    switch (find_enrolled(file.records, settings.wait_ms, serials, hooks)) {
    case Listed::found: break;
    case Listed::none:
        say(hooks, LOG_NOTICE, "no enrolled token is plugged in");
        return Outcome::no_token;
    case Listed::failed: return Outcome::unavailable;
    }
    bool wrong = false;
    for (const uint32_t serial : serials) {
        switch (try_token(file, serial, settings, hooks)) {
        case Tried::right: return Outcome::success;
        case Tried::wrong: wrong = true; break;
        case Tried::stop: return Outcome::unavailable;
        case Tried::skipped: break;
        }
    }
    // A token that answered wrong says more than one that could not be used.
    return wrong ? Outcome::wrong_answer : Outcome::unavailable;
}

}  // namespace zm::login
