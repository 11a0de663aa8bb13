// The challenge's bytes, from the command line (hex or text) or from
// standard input. The challenge may be a secret (a key's derivation
// input): it is decoded without branching on its bytes, and the buffer
// wipes itself when it goes.
#ifndef ZMINFO_CHALLENGE_INPUT_H
#define ZMINFO_CHALLENGE_INPUT_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace zminfo {

inline constexpr size_t kMostChallenge = 64;

struct Challenge {
    std::array<uint8_t, kMostChallenge> bytes{};
    size_t size = 0;
    Challenge() = default;
    Challenge(const Challenge &) = delete;
    Challenge &operator=(const Challenge &) = delete;
    ~Challenge();
};

// Fills challenge from word ("-": standard input, read as raw bytes;
// text: word's own bytes; else hex). nullptr, or the usage fault.
const char *read_challenge(const char *word, bool text, Challenge &challenge);

// Clears memory that held a secret so that the compiler keeps the stores.
void wipe(void *memory, size_t size);

}  // namespace zminfo

#endif
