// zmchallenge's work: the challenge read, sent to the chosen slot, and the
// answer written as hex, bytes or JSON (challenge.h).
#include "challenge.h"

#include "challenge_input.h"
#include "challenge_options.h"
#include "runner.h"
#include "stop_signals.h"
#include "zemro.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace zminfo {
namespace {

// The challenge command of each slot and answer size.
uint8_t command_of(int slot, int size) {
    if (size == 16) return slot == 1 ? ZM_CMD_CHALLENGE16_1 : ZM_CMD_CHALLENGE16_2;
    return slot == 1 ? ZM_CMD_CHALLENGE20_1 : ZM_CMD_CHALLENGE20_2;
}

// The longest a touch is waited for: the answer's wait and its extension.
constexpr unsigned int kTouchWaitSeconds = (ZM_RESPONSE_WAIT_MS + ZM_TOUCH_EXTENSION_MS) / 1000;

// The answer, its check bytes and the room the library reads into.
using Answer = WipedBytes<ZM_CHALLENGE20_MIN_SIZE>;

// Seconds as the touch line says them: "257", "0.5".
std::string seconds_text(unsigned int ms) {
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char fraction[5];
        std::snprintf(fraction, sizeof fraction, ".%03u", ms % 1000);
        text += fraction;
        while (text.back() == '0') text.pop_back();
    }
    return text;
}

// Asks without letting the token wait for a touch first: a token that asks
// for one ends the exchange, and is asked again, once a line has told the
// user, with the wait allowed (unless --no-touch or --timeout=0), for as
// long as --timeout says or the library's whole wait.
bool ask(zm_key *key, const ChallengeSettings &s, const Challenge &challenge, Answer &answer) {
    const uint8_t command = command_of(s.slot, s.size);
    const auto length = static_cast<unsigned int>(challenge.size);
    if (zm_challenge_response(key, command, 0, length, challenge.bytes.data(), answer.size(),
                              answer.data()))
        return true;
    if (zm_errno != ZM_ERR_WOULD_BLOCK || s.no_touch || s.touch_wait_ms == 0u) return false;
    std::fprintf(stderr, "touch the token to answer; waiting up to %s s\n",
                 s.touch_wait_ms ? seconds_text(*s.touch_wait_ms).c_str()
                                 : std::to_string(kTouchWaitSeconds).c_str());
    zm_errno = 0;
    if (s.touch_wait_ms)
        return zm_challenge_response_wait(key, command, *s.touch_wait_ms, length,
                                          challenge.bytes.data(), answer.size(),
                                          answer.data()) != 0;
    return zm_challenge_response(key, command, 1, length, challenge.bytes.data(), answer.size(),
                                 answer.data()) != 0;
}

void print_answer(Output &out, const ChallengeSettings &s, const Answer &answer) {
    const auto size = static_cast<size_t>(s.size);
    if (s.raw) {
        write_out(out, {reinterpret_cast<const char *>(answer.data()), size});
        return;
    }
    std::array<char, 2 * 20 + 1> hex{};
    zemro_hex_encode(hex.data(), answer.data(), size);
    if (s.common.json) {
        nlohmann::ordered_json document;
        document["slot"] = s.slot;
        document["size"] = s.size;
        document["response"] = hex.data();
        print_json(out, document);
    } else {
        write_out(out, std::string(hex.data()) + "\n");
    }
    wipe(hex.data(), hex.size());
}

ChallengeSource source_of(const ChallengeSettings &s) {
    if (!s.after_dashes && std::strcmp(s.challenge, "-") == 0)
        return ChallengeSource::standard_input;
    return s.text ? ChallengeSource::text : ChallengeSource::hex;
}

void work(Run &run, const ChallengeSettings &s) {
    Challenge challenge;
    if (const char *fault = read_challenge(s.challenge, source_of(s), challenge)) {
        // A stop signal ended the read: its status says so, quietly.
        if (stop_requested()) return;
        std::fputs(usage_ending(s.invoked_as, fault).text.c_str(), stderr);
        run.status = kUsageStatus;
        return;
    }
    if (ends_in_zero(challenge))
        std::fprintf(stderr,
                     "%s: the challenge ends in a zero byte, which the token never sees: it"
                     " answers as if the zero bytes at the end were not there\n",
                     run.program);
    zm_key *key = open_token(run, s.common);
    if (key == nullptr) return;
    Answer answer;
    if (ask(key, s, challenge, answer)) {
        print_answer(run.out, s, answer);
        return;
    }
    const bool no_touch = zm_errno == ZM_ERR_WOULD_BLOCK || zm_errno == ZM_ERR_TIMEOUT;
    fail(run, no_touch ? Failure::no_touch : Failure::other);
}

constexpr Command<ChallengeSettings> kZmchallenge = {"zmchallenge", kFamilyExit,
                                                     read_challenge_options, work};

}  // namespace
}  // namespace zminfo

int zmchallenge_run(int argc, char **argv) {
    return zminfo::run_command(zminfo::kZmchallenge, argc, argv);
}
