// zm_wipe.h: clearing secrets in a way the compiler may not drop as a dead store.
#ifndef ZM_WIPE_H
#define ZM_WIPE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zm {

inline void secure_wipe(void *p, std::size_t n) {
    std::memset(p, 0, n);
    // The empty asm reads the memory, so the stores above stay.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// A byte buffer that wipes itself when it goes out of scope, on every way
// out of it: for the buffers that carry a secret through the token code (a
// frame, a report, a payload). It is a std::array in all else.
template <std::size_t N>
struct wiped_bytes : std::array<std::uint8_t, N> {
    ~wiped_bytes() { secure_wipe(this->data(), N); }
};

}  // namespace zm

#endif  // ZM_WIPE_H
