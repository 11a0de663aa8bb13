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

// Clears memory that held a secret so that the compiler keeps the stores.
void wipe(void *memory, size_t size);

// Bytes of a secret (a challenge, an answer), wiped when they go and never
// copied.
template <size_t N>
struct WipedBytes : std::array<uint8_t, N> {
    WipedBytes() : std::array<uint8_t, N>{} {}
    WipedBytes(const WipedBytes &) = delete;
    WipedBytes &operator=(const WipedBytes &) = delete;
    ~WipedBytes() { wipe(this->data(), N); }
};

struct Challenge {
    WipedBytes<kMostChallenge> bytes;
    size_t size = 0;
};

// Fills challenge from word ("-": standard input, read as raw bytes;
// text: word's own bytes; else hex). nullptr, or the usage fault.
const char *read_challenge(const char *word, bool text, Challenge &challenge);

}  // namespace zminfo

#endif
