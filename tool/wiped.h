// Memory that held a secret (a challenge, an answer, their hex), cleared
// so that the compiler keeps the stores: the one wipe of every command.
#ifndef ZMINFO_WIPED_H
#define ZMINFO_WIPED_H

#include <string.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace zminfo {

inline void wipe(void *memory, size_t size) { explicit_bzero(memory, size); }

// Bytes of a secret, wiped when they go and never copied.
template <size_t N>
struct WipedBytes : std::array<uint8_t, N> {
    WipedBytes() : std::array<uint8_t, N>{} {}
    WipedBytes(const WipedBytes &) = delete;
    WipedBytes &operator=(const WipedBytes &) = delete;
    ~WipedBytes() { wipe(this->data(), N); }
};

}  // namespace zminfo

#endif
