// shani_support.h: what the SHA-1 and SHA-256 paths on the SHA extensions
// share. Included only inside their x86-64 guards.
#ifndef ZM_SHANI_SUPPORT_H
#define ZM_SHANI_SUPPORT_H

#include <immintrin.h>

#include <cstdint>

// The functions of a path built for the SHA extensions, whatever the
// compiler's target.
#define ZM_SHANI __attribute__((target("sha,sse4.1"), always_inline)) inline

namespace zm::sha {

// Lane-wise addition through the compiler's vector types (the same
// instruction as _mm_add_epi32).
using u32x4 = uint32_t __attribute__((vector_size(16)));
[[gnu::always_inline]] inline __m128i add32(__m128i a, __m128i b) {
    return reinterpret_cast<__m128i>(reinterpret_cast<u32x4>(a) + reinterpret_cast<u32x4>(b));
}

}  // namespace zm::sha

#endif  // ZM_SHANI_SUPPORT_H
