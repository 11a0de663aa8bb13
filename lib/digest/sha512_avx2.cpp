// SHA-512 (and SHA-384) on x86-64 without SHA-512 instructions: the
// message schedule two words a step in vector registers, written eight
// rounds ahead of its use, and the rounds with BMI2's rotations, which
// leave their source intact. The registry calls it only on a CPU that
// announces AVX2 and BMI2.
//
// Measured and not kept: the whole schedule of a block computed before its
// rounds (slower than the portable code: the rounds wait for it instead of
// sharing the CPU with it), and the portable rounds with BMI2 rotations
// alone (a few per cent, and erratic).
#include "sha2_rounds.h"
#include "sha_private.h"
#include "zm_wipe.h"

#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)

#include <immintrin.h>

#include <utility>

namespace zm::sha {

namespace {

// Lane-wise addition through the compiler's vector types (the same
// instruction as _mm_add_epi64).
using u64x2 = uint64_t __attribute__((vector_size(16)));
[[gnu::always_inline]] inline __m128i add64(__m128i a, __m128i b) {
    return reinterpret_cast<__m128i>(reinterpret_cast<u64x2>(a) + reinterpret_cast<u64x2>(b));
}

// The rounds read W[t] + K[t], computed ahead in vector registers. With a
// rotation that keeps its source, the three rotations of Sigma0 and Sigma1
// run side by side: two steps deep instead of the five of the nested form,
// and both lie on the chain from one round to the next.
struct Scheduled : Rounds512 {
    static constexpr bool kScheduled = true;
    static constexpr uint64_t Sigma0(uint64_t x) {
        return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39);
    }
    static constexpr uint64_t Sigma1(uint64_t x) {
        return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41);
    }
};

#define ZM_AVX2 __attribute__((target("avx2,bmi2"), always_inline)) inline

ZM_AVX2 __m128i ror(__m128i x, int n) {
    return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

ZM_AVX2 __m128i load(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }

ZM_AVX2 void store_wk(uint64_t *wk, int t, __m128i w) {
    _mm_store_si128(reinterpret_cast<__m128i *>(wk + t), add64(w, load(kK512 + t)));
}

// Step s of 32: words t, t+1 with t = 16 + 2s (W[t+1] needs W[t-1], not
// W[t]). x is a ring of the last eight word pairs, kept in registers;
// pair s & 7 holds W[t-16], W[t-15] and is replaced.
template <int s>
ZM_AVX2 void step(__m128i *x, uint64_t *wk) {
    const __m128i x16 = x[s & 7], x2 = x[(s + 7) & 7];
    const __m128i x15 = _mm_alignr_epi8(x[(s + 1) & 7], x16, 8);
    const __m128i x7 = _mm_alignr_epi8(x[(s + 5) & 7], x[(s + 4) & 7], 8);
    __m128i s1 = _mm_xor_si128(_mm_xor_si128(ror(x2, 19), ror(x2, 61)), _mm_srli_epi64(x2, 6));
    __m128i s0 = _mm_xor_si128(_mm_xor_si128(ror(x15, 1), ror(x15, 8)), _mm_srli_epi64(x15, 7));
    x[s & 7] = add64(add64(s1, x7), add64(s0, x16));
    store_wk(wk, 16 + 2 * s, x[s & 7]);
}

struct Vars {
    uint64_t a, b, c, d, e, f, g, h, bc;
};

// Eight rounds, then the schedule words eight rounds beyond the next eight:
// in source order they interleave within the CPU's window, the vector
// units working while the rounds wait on their chain.
template <int n>
ZM_AVX2 void group(Vars &v, __m128i *x, uint64_t *wk) {
    sha2::eight_rounds<Scheduled, 8 * n>(v.a, v.b, v.c, v.d, v.e, v.f, v.g, v.h, v.bc, wk);
    if constexpr (n < 8) {
        step<4 * n>(x, wk);
        step<4 * n + 1>(x, wk);
        step<4 * n + 2>(x, wk);
        step<4 * n + 3>(x, wk);
    }
}

template <int... n>
ZM_AVX2 void groups(Vars &v, __m128i *x, uint64_t *wk, std::integer_sequence<int, n...>) {
    (group<n>(v, x, wk), ...);
}

}  // namespace

__attribute__((target("avx2,bmi2"))) void sha512_compress_avx2(uint64_t *hash,
                                                               const uint8_t *blocks,
                                                               size_t count) {
    const __m128i flip = _mm_set_epi64x(0x08090a0b0c0d0e0f, 0x0001020304050607);
    alignas(16) uint64_t wk[80];
    for (; count != 0; --count, blocks += 128) {
        __m128i x[8];
        for (int i = 0; i < 8; ++i) {
            x[i] = _mm_shuffle_epi8(load(blocks + 16 * i), flip);
            store_wk(wk, 2 * i, x[i]);
        }
        Vars v{hash[0], hash[1], hash[2], hash[3], hash[4], hash[5], hash[6], hash[7], 0};
        v.bc = v.b ^ v.c;
        groups(v, x, wk, std::make_integer_sequence<int, 10>{});
        hash[0] += v.a, hash[1] += v.b, hash[2] += v.c, hash[3] += v.d;
        hash[4] += v.e, hash[5] += v.f, hash[6] += v.g, hash[7] += v.h;
    }
    secure_wipe(wk, sizeof wk);  // the words of HMAC's key pads, for one
}

}  // namespace zm::sha

#endif
