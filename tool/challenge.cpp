#include "challenge.h"

#include "challenge_input.h"
#include "challenge_options.h"
#include "output.h"
#include "zemro.h"

#include <array>
#include <cstdio>
#include <string>

namespace zminfo {
namespace {

constexpr char kProgram[] = "zmchallenge";

// The challenge command of each slot and answer size.
uint8_t command_of(int slot, int size) {
    if (size == 16) return slot == 1 ? ZM_CMD_CHALLENGE16_1 : ZM_CMD_CHALLENGE16_2;
    return slot == 1 ? ZM_CMD_CHALLENGE20_1 : ZM_CMD_CHALLENGE20_2;
}

// The longest a touch is waited for: the answer's wait and its extension.
constexpr unsigned int kTouchWaitSeconds = (ZM_RESPONSE_WAIT_MS + ZM_TOUCH_EXTENSION_MS) / 1000;

// The answer, its check bytes and the room the library reads into.
using Answer = WipedBytes<ZM_CHALLENGE20_MIN_SIZE>;

// Asks without letting the token wait for a touch first: a token that asks
// for one ends the exchange, and is asked again, once a line has told the
// user, with the wait allowed (unless --no-touch).
bool ask(zm_key *key, const ChallengeSettings &s, const Challenge &challenge, Answer &answer) {
    const uint8_t command = command_of(s.slot, s.size);
    const auto length = static_cast<unsigned int>(challenge.size);
    if (zm_challenge_response(key, command, 0, length, challenge.bytes.data(), answer.size(),
                              answer.data()))
        return true;
    if (zm_errno != ZM_ERR_WOULD_BLOCK || s.no_touch) return false;
    std::fprintf(stderr, "touch the token to answer; waiting up to %u s\n", kTouchWaitSeconds);
    zm_errno = 0;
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

int run(int argc, char **argv) {
    zm_errno = 0;
    hold_standard_streams();
    Output out;
    const ChallengeReading reading = read_challenge_options(argc, argv);
    if (reading.ending) return finish_early(out, *reading.ending, kProgram);
    const ChallengeSettings &s = reading.settings;
    Challenge challenge;
    if (const char *fault = read_challenge(s.challenge, s.text, challenge)) {
        std::fputs(usage_error(argv[0], fault).c_str(), stderr);
        return finish(out, 2, kProgram);
    }
    int status = 0;
    zm_key *key = nullptr;
    Answer answer;
    if (!zm_init() || (key = open_selected(s.common)) == nullptr) {
        report_zm_error(out);
        status = 1;
    } else {
        if (ask(key, s, challenge, answer)) {
            print_answer(out, s, answer);
        } else {
            report_zm_error(out);
            status = 1;
        }
        if (!zm_close_key(key) && status == 0) {
            report_zm_error(out);
            status = 1;
        }
    }
    (void)zm_release();
    return finish(out, status, kProgram);
}

}  // namespace
}  // namespace zminfo

int zmchallenge_run(int argc, char **argv) { return zminfo::run(argc, argv); }
