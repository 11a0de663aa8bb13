// Reading the challenge's bytes from hex, text or standard input, without
// branching on them (challenge_input.h).
#include "challenge_input.h"

#include "stop_signals.h"
#include "zemro.h"

#include <unistd.h>

#include <cstring>

namespace zminfo {

namespace {

// Hex digits in either case: upper-case letters folded to lower case
// without a branch on the character, for the library's codec, which takes
// lower case.
void fold_case(char *text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto upper_hex = static_cast<unsigned char>(static_cast<unsigned>(c - 'A') <= 5u);
        text[i] = static_cast<char>(c | (upper_hex << 5));
    }
}

const char *from_hex(const char *word, Challenge &challenge) {
    const size_t length = std::strlen(word);
    if (length % 2 != 0 || length > 2 * kMostChallenge)
        return "CHALLENGE is hex: an even number of digits, at most 128 (64 bytes)";
    std::array<char, 2 * kMostChallenge + 1> digits{};
    std::memcpy(digits.data(), word, length);
    fold_case(digits.data(), length);
    const bool hex = zemro_hex_p(digits.data()) == 1;
    if (hex) zemro_hex_decode(challenge.bytes.data(), digits.data(), length / 2);
    wipe(digits.data(), digits.size());
    if (!hex)
        return "CHALLENGE is hex: the digits 0-9 and a-f (or --text, or - for standard input)";
    challenge.size = length / 2;
    return nullptr;
}

const char *from_standard_input(Challenge &challenge) {
    // One byte more than a challenge holds tells a longer input apart.
    WipedBytes<kMostChallenge + 1> in;
    size_t got = 0;
    while (got < in.size()) {
        const ssize_t n = read_unless_stopped(STDIN_FILENO, in.data() + got, in.size() - got);
        if (n == 0) break;
        if (n < 0) return "the challenge could not be read from standard input";
        got += static_cast<size_t>(n);
    }
    if (got > kMostChallenge) return "the challenge on standard input is longer than 64 bytes";
    std::memcpy(challenge.bytes.data(), in.data(), got);
    challenge.size = got;
    return nullptr;
}

}  // namespace

const char *read_challenge(const char *word, ChallengeSource source, Challenge &challenge) {
    if (source == ChallengeSource::standard_input) return from_standard_input(challenge);
    if (source == ChallengeSource::hex) return from_hex(word, challenge);
    const size_t length = std::strlen(word);
    if (length > kMostChallenge) return "the challenge text is longer than 64 bytes";
    std::memcpy(challenge.bytes.data(), word, length);
    challenge.size = length;
    return nullptr;
}

bool ends_in_zero(const Challenge &challenge) {
    if (challenge.size == 0) return false;
    // 1 for a zero byte alone, without a comparison on it; the warning
    // that the answer leads to is what tells it, and is meant to.
    const unsigned last = challenge.bytes[challenge.size - 1];
    return (((last - 1u) >> 8) & 1u) != 0;
}

}  // namespace zminfo
