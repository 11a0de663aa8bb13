// The challenge's bytes, from the command line (hex or text) or from
// standard input. The challenge may be a secret (a key's derivation
// input): it is decoded without branching on its bytes, and the buffer
// wipes itself when it goes.
#ifndef ZMINFO_CHALLENGE_INPUT_H
#define ZMINFO_CHALLENGE_INPUT_H

#include "wiped.h"

#include <cstddef>

namespace zminfo {

inline constexpr size_t kMostChallenge = 64;

struct Challenge {
    WipedBytes<kMostChallenge> bytes;
    size_t size = 0;
};

// Where the challenge's bytes come from.
enum class ChallengeSource { hex, text, standard_input };

// Fills challenge from word (hex or text) or from standard input (raw
// bytes; a stop signal ends the read). nullptr, or the usage fault.
const char *read_challenge(const char *word, ChallengeSource source, Challenge &challenge);

// Whether the challenge ends in a zero byte, which never reaches the token.
bool ends_in_zero(const Challenge &challenge);

}  // namespace zminfo

#endif
