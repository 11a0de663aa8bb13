// zmcryptenroll's work: an enrolment, the list, a removal and a test of
// the header's zemro tokens (cryptenroll.h). The token's answer and the
// passphrase derived from it are the plug-in's (derive_passphrase), so
// that what is enrolled here is what the plug-in unlocks with.
#include "cryptenroll.h"

#include "cryptenroll_header.h"
#include "cryptenroll_options.h"
#include "cryptenroll_secret.h"
#include "derive.h"
#include "runner.h"
#include "stop_signals.h"
#include "token_record.h"
#include "wiped.h"
#include "zemro.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zm::luks {
namespace {

using zminfo::Failure;
using zminfo::refuse;
using zminfo::Run;

// The record's own key derivation: each unlock spends it once more, and a
// guess of the PIN with the token in hand costs as much.
constexpr uint32_t kIterations = 100000;
constexpr size_t kChallengeSize = 32;
constexpr size_t kSaltSize = 32;
// How long a token that asks for a touch is given for it, as the plug-in.
constexpr unsigned int kTouchWaitMs = 30000;

constexpr int kFailed = 1;

// For token id 3 with serial 1234567 this gives "token 3 (serial 1234567)". The number is the
// header's token id, not the slot of the token or the keyslot.
std::string token_name(const Enrolled &e) {
    return "token " + std::to_string(e.token) + " (serial " + std::to_string(e.record.serial) + ")";
}

// Fills all of out or returns false. getrandom may give fewer bytes than asked or be interrupted
// by a signal, so the loop goes on from done: with 20 of 32 bytes in, the next call asks for the
// last 12. On false, out may be partly filled and must not be used.
bool fill_random(uint8_t *out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) done += size_t(n);
    }
    return true;
}

// A fresh challenge and salt. The token never sees a trailing zero byte,
// so the last byte is drawn again while it is one: the challenge is no
// secret, and the header shows it anyway.
bool draw(TokenRecord &record) {
    record.challenge_size = kChallengeSize;
    record.salt_size = kSaltSize;
    if (!fill_random(record.challenge.data(), kChallengeSize) ||
        !fill_random(record.salt.data(), kSaltSize))
        return false;
    while (record.challenge[kChallengeSize - 1] == 0)
        if (!fill_random(&record.challenge[kChallengeSize - 1], 1)) return false;
    return true;
}

// Holds the token's raw answer, from which the passphrase is derived. The destructor wipes it, so
// every early return of a caller clears it too.
struct Answer {
    uint8_t bytes[kAnswerSize] = {};
    ~Answer() { zminfo::wipe(bytes, sizeof bytes); }
};

// One byte longer than the passphrase, so the text stays zero-terminated. Callers still pass
// kPassphraseSize as the length, without that last byte. Wiped on every way out, as Answer is.
struct Passphrase {
    char text[kPassphraseSize + 1] = {};
    ~Passphrase() { zminfo::wipe(text, sizeof text); }
};

// The token's answer to the record's challenge. It is first asked with no
// wait for a touch, so that a token that needs none answers at once and
// the line below shows only when a touch is wanted.
bool ask(zm_key *key, const TokenRecord &record, Answer &answer) {
    // Slot 1 picks the first command and every other value the second, so the record's slot has to
    // be checked before it gets here.
    const uint8_t command = record.slot == 1 ? ZM_CMD_CHALLENGE20_1 : ZM_CMD_CHALLENGE20_2;
    const auto length = unsigned(record.challenge_size);
    zminfo::WipedBytes<ZM_CHALLENGE20_MIN_SIZE> response;
    int ok = zm_challenge_response_wait(key, command, 0, length, record.challenge.data(),
                                        response.size(), response.data());
    // Only a token that waits for a touch leads to a second try; any other failure is returned as
    // it is. The prompt goes to stderr, so that it does not mix with the result or the JSON
    // written to run.out.
    if (!ok && zm_errno == ZM_ERR_WOULD_BLOCK) {
        std::fprintf(stderr, "touch the token with serial %u; waiting up to %u s\n", record.serial,
                     kTouchWaitMs / 1000);
        // Clears the first try's would-block, so that what fail_exchange or unlocks reports
        // afterwards comes from the second try.
        zm_errno = 0;
        ok = zm_challenge_response_wait(key, command, kTouchWaitMs, length, record.challenge.data(),
                                        response.size(), response.data());
    }
    // The answer is written on success only; after a failure it still holds what the caller passed
    // in.
    if (ok) std::memcpy(answer.bytes, response.data(), kAnswerSize);
    return ok != 0;
}

// Reads zm_errno as ask left it, so nothing that may set it can come between the two. A
// would-block or a timeout both mean that nobody touched the token, and get the exit status of
// that case.
void fail_exchange(Run &run) {
    const bool no_touch = zm_errno == ZM_ERR_WOULD_BLOCK || zm_errno == ZM_ERR_TIMEOUT;
    zminfo::fail(run, no_touch ? Failure::no_touch : Failure::other);
}

// Gives null on success, otherwise the reason as text, as the other readers here do. With a key
// file the prompt is never shown and standard input stays unread, which leaves it free for a PIN.
const char *read_unlock(const EnrolSettings &s, const char *prompt, Secret &unlock) {
    if (s.unlock_key_file) return read_key_file(s.unlock_key_file, unlock);
    return read_line(prompt, unlock);
}

// The PIN, typed twice for an enrolment.
const char *read_pin(bool twice, Secret &pin) {
    if (const char *why = read_line("PIN: ", pin)) return why;
    if (!twice) return nullptr;
    Secret again;
    if (const char *why = read_line("PIN again: ", again)) return why;
    // Comparing the two entries catches a typing error before it is enrolled: a mistyped PIN would
    // derive a passphrase that the PIN meant could never give again.
    return same_secret(pin, again) ? nullptr : "the two PINs differ";
}

// The result points into tokens, so the vector must outlive it and stay unchanged. If a serial is
// enrolled twice, the entry with the lowest token id is found, because enrolled_tokens lists the
// ids in ascending order.
const Enrolled *find_serial(const std::vector<Enrolled> &tokens, uint32_t serial) {
    for (const Enrolled &e : tokens)
        if (e.record.serial == serial) return &e;
    return nullptr;
}

// replaced is null when no earlier enrolment was removed; the JSON then still has the key
// replaced_token, with the value null, and the text leaves the second line out.
void print_enrolment(Run &run, int token, const TokenRecord &r, const Enrolled *replaced) {
    if (run.json) {
        nlohmann::ordered_json done;
        done["token"] = token;
        done["keyslot"] = r.keyslot;
        done["serial"] = r.serial;
        done["slot"] = r.slot;
        done["pin"] = r.pin;
        done["replaced_token"] = replaced ? nlohmann::ordered_json(replaced->token) : nullptr;
        zminfo::print_json(run.out, done);
        return;
    }
    zminfo::write_out(run.out, "enrolled the token with serial " + std::to_string(r.serial) +
                                   ", slot " + std::to_string(r.slot) + ", as token " +
                                   std::to_string(token) + " with keyslot " +
                                   std::to_string(r.keyslot) + "\n");
    if (replaced)
        zminfo::write_out(run.out, "removed " + token_name(*replaced) + " and its keyslot " +
                                       std::to_string(replaced->record.keyslot) + "\n");
}

// All that can fail without touching the header comes first: the prompts, the token's answer and
// the derivation. Only add_enrolment and remove_enrolment write to it, in that order, so a failure
// before them leaves the header as it was.
void enrol(Run &run, const EnrolSettings &s, crypt_device *cd) {
    // Input that is no terminal is left to the PIN alone; the unlock passphrase must then come
    // from a file. This is refused before anything is read.
    const bool pin_from_input = s.pin && !input_is_terminal();
    if (pin_from_input && !s.unlock_key_file) {
        refuse(run, zminfo::kUsageStatus,
               "--pin with standard input that is no terminal needs --unlock-key-file");
        return;
    }
    Secret unlock;
    if (const char *why = read_unlock(s, "Passphrase of a keyslot of the device: ", unlock)) {
        refuse(run, kFailed, why);
        return;
    }
    // Any keyslot may open here, and its number is kept: add_enrolment copies that keyslot's key
    // derivation settings to the new one.
    const int unlock_keyslot = check_passphrase(cd, CRYPT_ANY_SLOT, unlock.text(), unlock.size);
    if (unlock_keyslot < 0) {
        refuse(run, kFailed, "the unlock passphrase opens no keyslot; nothing was changed");
        return;
    }
    Secret pin;
    if (s.pin) {
        if (const char *why = read_pin(true, pin)) {
            refuse(run, kFailed, why);
            return;
        }
    }
    zm_key *key = zminfo::open_token(run, s.common);
    if (key == nullptr) return;
    TokenRecord record;
    // The serial comes from the opened token itself. It is what a later test or removal looks the
    // enrolment up by, so enrolling goes no further without it.
    if (!zm_get_serial(key, 0, 0, &record.serial)) {
        zminfo::fail(run, Failure::other);
        return;
    }
    const std::vector<Enrolled> tokens = enrolled_tokens(cd, run.program);
    // One enrolment for each serial is the rule here. With --replace the old one is only
    // remembered now and removed at the end, once the new one is in the header.
    const Enrolled *old = find_serial(tokens, record.serial);
    if (old && !s.replace) {
        refuse(run, kFailed,
               "the token with serial " + std::to_string(record.serial) +
                   " is enrolled already as token " + std::to_string(old->token) +
                   "; nothing was changed (--replace enrols it anew)");
        return;
    }
    record.slot = s.slot;
    record.pin = s.pin;
    record.kdf = &enrol_kdf();
    record.iterations = kIterations;
    if (s.label) std::strncpy(record.label.data(), s.label, kMaxLabelSize);
    if (!draw(record)) {
        refuse(run, kFailed, "no random bytes for the challenge");
        return;
    }
    // Tries the record's JSON before the user is asked for a touch and before the header changes.
    // The keyslot is not known yet, so add_enrolment repeats the check with the real number.
    if (const char *why = record_fault(record)) {
        refuse(run, kFailed, why);
        return;
    }
    Answer answer;
    if (!ask(key, record, answer)) {
        fail_exchange(run);
        return;
    }
    Passphrase derived;
    if (!derive_passphrase(record, answer.bytes, pin.text(), pin.size, derived.text)) {
        refuse(run, kFailed, "the passphrase could not be derived");
        return;
    }
    const char *why = nullptr;
    const int token = add_enrolment(cd, record, unlock_keyslot, unlock.text(), unlock.size,
                                    derived.text, kPassphraseSize, &why);
    // A negative result is an errno value with its sign turned: -22 is shown as the text of error
    // 22, EINVAL.
    if (token < 0) {
        refuse(run, kFailed, std::string(why) + ": " + std::strerror(-token));
        return;
    }
    // The new enrolment is in place by now, so a failure here costs no way in. It is not undone:
    // the message names the new token id as well as what went wrong with the old one.
    if (old && remove_enrolment(cd, *old, &why) < 0) {
        refuse(run, kFailed, "enrolled as token " + std::to_string(token) + ", but " + why);
        return;
    }
    print_enrolment(run, token, record, old);
}

// Works from the header alone, so neither a token nor a passphrase is needed. With nothing
// enrolled the JSON is an empty array and the text output is empty.
void list(Run &run, crypt_device *cd) {
    const std::vector<Enrolled> tokens = enrolled_tokens(cd, run.program);
    if (run.json) {
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        for (const Enrolled &e : tokens) {
            nlohmann::ordered_json one;
            one["token"] = e.token;
            one["keyslot"] = e.record.keyslot;
            one["serial"] = e.record.serial;
            one["slot"] = e.record.slot;
            one["pin"] = e.record.pin;
            // A record without a label has an empty string; the JSON shows it as null, so that a
            // reader need not tell an empty label from none.
            one["label"] =
                e.record.label[0] ? nlohmann::ordered_json(e.record.label.data()) : nullptr;
            all.push_back(one);
        }
        zminfo::print_json(run.out, all);
        return;
    }
    for (const Enrolled &e : tokens) {
        const TokenRecord &r = e.record;
        std::string line = "token " + std::to_string(e.token) + ": keyslot " +
                           std::to_string(r.keyslot) + ", serial " + std::to_string(r.serial) +
                           ", slot " + std::to_string(r.slot) + (r.pin ? ", PIN" : ", no PIN");
        if (r.label[0]) line += ", label " + std::string(r.label.data());
        zminfo::write_out(run.out, line + "\n");
    }
}

void remove(Run &run, const EnrolSettings &s, crypt_device *cd) {
    const std::vector<Enrolled> tokens = enrolled_tokens(cd, run.program);
    // The serial is looked up in the header, so a lost or broken token can be removed without
    // being plugged in.
    const Enrolled *gone = find_serial(tokens, s.remove_serial);
    if (gone == nullptr) {
        refuse(run, kFailed,
               "no token with serial " + std::to_string(s.remove_serial) + " is enrolled");
        return;
    }
    const int keyslot = gone->record.keyslot;
    // Checked before the prompt: with a single keyslot left, no passphrase could show another way
    // in.
    if (last_keyslot(cd, keyslot)) {
        refuse(run, kFailed,
               "keyslot " + std::to_string(keyslot) + " of " + token_name(*gone) +
                   " is the last keyslot of the device; nothing was changed");
        return;
    }
    // Whoever removes a way in shows a way that stays.
    Secret unlock;
    if (const char *why = read_unlock(s, "Passphrase of another keyslot: ", unlock)) {
        refuse(run, kFailed, why);
        return;
    }
    const int opened = check_passphrase(cd, CRYPT_ANY_SLOT, unlock.text(), unlock.size);
    // Opening the keyslot that is about to go proves nothing. When keyslot 2 is removed, a
    // passphrase that opens 2 is refused, and one that opens 0 lets the removal go on.
    if (opened < 0 || opened == keyslot) {
        refuse(run, kFailed, "the passphrase opens no other keyslot; nothing was changed");
        return;
    }
    const char *why = nullptr;
    if (const int removed = remove_enrolment(cd, *gone, &why); removed < 0) {
        refuse(run, kFailed, std::string(why) + ": " + std::strerror(-removed));
        return;
    }
    zminfo::write_out(run.out, "removed " + token_name(*gone) + " and its keyslot " +
                                   std::to_string(keyslot) + "\n");
}

// Whether the token e names is there and unlocks its keyslot as the
// plug-in would; *present says whether it was there.
bool unlocks(const Enrolled &e, const EnrolSettings &s, const Secret &pin, crypt_device *cd,
             bool &present) {
    // Cleared first, so that the check for ZM_ERR_NO_KEY below sees this open's result and not one
    // left by the token tried before.
    zm_errno = 0;
    zm_key *key = zm_open_key_by_serial(e.record.serial);
    if (key == nullptr) {
        // An absent token is normal when several are enrolled, so it gets no message. present is
        // left as it is, not set to false: test passes the same variable for each token and asks
        // whether one of them was there.
        if (zm_errno == ZM_ERR_NO_KEY) return false;
        present = true;
        std::fprintf(stderr, "%s: not opened: %s\n", token_name(e).c_str(),
                     zminfo::zm_error_text().c_str());
        return false;
    }
    present = true;
    Answer answer;
    // A record that needs a PIN which was not given is not asked at all, so nobody is made to
    // touch a token for a try that cannot succeed. The key is still closed below on this path.
    const bool answered = (!e.record.pin || s.pin) && ask(key, e.record, answer);
    // The text is taken before zm_close_key, so that closing cannot replace the error it
    // describes.
    const std::string error = answered ? "" : zminfo::zm_error_text();
    zm_close_key(key);
    if (e.record.pin && !s.pin) {
        std::fprintf(stderr, "%s: needs a PIN (--pin)\n", token_name(e).c_str());
        return false;
    }
    if (!answered) {
        std::fprintf(stderr, "%s: no answer: %s\n", token_name(e).c_str(), error.c_str());
        return false;
    }
    Passphrase derived;
    // Tries the record's own keyslot, not any keyslot, so a passphrase that opens a different one
    // does not count as this token working.
    if (derive_passphrase(e.record, answer.bytes, pin.text(), pin.size, derived.text) &&
        check_passphrase(cd, e.record.keyslot, derived.text, kPassphraseSize) >= 0)
        return true;
    std::fprintf(stderr, "%s: does not unlock keyslot %d\n", token_name(e).c_str(),
                 e.record.keyslot);
    return false;
}

// Tries the enrolled tokens in the order of their ids and stops at the first that unlocks; the
// later ones stay untested. The PIN is read once and used for each record.
void test(Run &run, const EnrolSettings &s, crypt_device *cd) {
    const std::vector<Enrolled> tokens = enrolled_tokens(cd, run.program);
    Secret pin;
    if (s.pin) {
        if (const char *why = read_pin(false, pin)) {
            refuse(run, kFailed, why);
            return;
        }
    }
    // unlocks opens tokens directly, so the library has to be started before the loop. With none
    // enrolled that is skipped, and the run ends with "no token is enrolled".
    if (!tokens.empty() && !zminfo::start_library(run)) return;
    bool present = false;
    for (const Enrolled &e : tokens) {
        if (!unlocks(e, s, pin, cd, present)) continue;
        zminfo::write_out(
            run.out, token_name(e) + " unlocks keyslot " + std::to_string(e.record.keyslot) + "\n");
        return;
    }
    // Scripts can tell the cases apart by status: nothing enrolled or nothing present gives the
    // no-token status, while a token that was there but did not unlock gives kFailed.
    if (!present)
        refuse(run, run.exit->failure[size_t(Failure::no_token)],
               tokens.empty() ? "no token is enrolled" : "no enrolled token is present");
    else
        refuse(run, kFailed, "no enrolled token present unlocks the device");
}

// Loads the header before the action is chosen, so each action gets a device context with a LUKS2
// header already read.
void work(Run &run, const EnrolSettings &s) {
    Header header;
    if (const char *why = load_header(s.device, header)) {
        refuse(run, kFailed, std::string(s.device) + ": " + why);
        return;
    }
    switch (s.action) {
    case Action::enrol: enrol(run, s, header.cd); break;
    case Action::list: list(run, header.cd); break;
    case Action::remove: remove(run, s, header.cd); break;
    case Action::test: test(run, s, header.cd); break;
    }
}

constexpr zminfo::Command<EnrolSettings> kZmcryptenroll = {"zmcryptenroll", zminfo::kFamilyExit,
                                                           read_enrol_options, work};

}  // namespace
}  // namespace zm::luks

int zmcryptenroll_run(int argc, char **argv) {
    return zminfo::run_command(zm::luks::kZmcryptenroll, argc, argv);
}
