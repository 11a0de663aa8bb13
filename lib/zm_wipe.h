// zm_wipe.h: clearing secrets in a way the compiler may not drop as a dead store.
#ifndef ZM_WIPE_H
#define ZM_WIPE_H

#include <cstddef>
#include <cstring>

namespace zm {

inline void secure_wipe(void *p, std::size_t n) {
    std::memset(p, 0, n);
    // The empty asm reads the memory, so the stores above stay.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace zm

#endif  // ZM_WIPE_H
