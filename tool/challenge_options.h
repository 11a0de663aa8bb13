// zmchallenge's command line: the slot and the answer's size, how the
// challenge is given and the answer written, and the options it shares
// with zminfo (common_options.h). Reading writes nothing and never ends
// the program; it does not read the challenge itself (challenge_input.h).
#ifndef ZMINFO_CHALLENGE_OPTIONS_H
#define ZMINFO_CHALLENGE_OPTIONS_H

#include "common_options.h"
#include "runner.h"

#include <optional>
#include <span>

namespace zminfo {

struct ChallengeSettings {
    CommonOptions common;
    int slot = 2;
    int size = 20;          // the answer's bytes: 20 (HMAC-SHA1) or 16 (one block)
    bool text = false;      // the challenge is its own bytes, not hex
    bool raw = false;       // the answer's bytes, not hex
    bool no_touch = false;  // fail when the token asks for a touch
    std::optional<unsigned int> touch_wait_ms;  // --timeout: the touch's wait, 0 none
    const char *challenge{};                    // as given: hex, text, or "-" for standard input
    bool after_dashes = false;  // the challenge came after "--": never standard input
    const char *invoked_as{};   // argv[0], which starts a usage error's line
};

Parsed<ChallengeSettings> read_challenge_options(int argc, char **argv);

// zmchallenge's getopt_long table, its zeroed last entry included.
std::span<const option> challenge_option_table();

}  // namespace zminfo

#endif
