// SHA-256 (and SHA-224) with the SHA extensions: two rounds per
// instruction, the message schedule in vector registers. Built for any
// x86-64; the registry calls it only on a CPU that announces SHA, SSSE3
// and SSE4.1.
#include "sha2_rounds.h"
#include "sha_private.h"

#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)

#include "shani_support.h"
#include "zm_wipe.h"

#include <utility>

namespace zm::sha {

namespace {

struct State {
    __m128i abef;  // the working variables in the lanes the instructions use
    __m128i cdgh;
    __m128i w[4];  // the schedule, four words a group, a ring of four groups
};

// Group g of sixteen: four rounds over words 4g..4g+3; then the group four
// ahead replaces this one in the ring:
// W[g+4] = msg2(msg1(W[g], W[g+1]) + (words 1..4 of W[g+2] W[g+3]), W[g+3]).
template <int g>
ZM_SHANI void group(State &s) {
    __m128i &w = s.w[g & 3];
    __m128i wk = add32(w, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kK256 + 4 * g)));
    s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, wk);
    s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, _mm_shuffle_epi32(wk, 0x0E));
    if constexpr (g < 12) {
        const __m128i &w3 = s.w[(g + 3) & 3];
        __m128i w7 = _mm_alignr_epi8(w3, s.w[(g + 2) & 3], 4);
        w = _mm_sha256msg2_epu32(add32(_mm_sha256msg1_epu32(w, s.w[(g + 1) & 3]), w7), w3);
    }
}

template <int... g>
ZM_SHANI void all_groups(State &s, std::integer_sequence<int, g...>) {
    (group<g>(s), ...);
}

}  // namespace

__attribute__((target("sha,sse4.1")))
void sha256_compress_shani(uint32_t *hash, const uint8_t *blocks, size_t count) {
    const __m128i flip = _mm_set_epi64x(0x0c0d0e0f08090a0b, 0x0405060700010203);
    // From a b c d / e f g h to the lanes the instructions want: a b e f
    // and c d g h, each with its first word on top.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hash));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hash + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    // One schedule for all blocks, wiped at the end: it holds the message
    // block byte-swapped, which for HMAC is the key's pad.
    State s;
    for (; count != 0; --count, blocks += 64) {
        s.abef = abef;
        s.cdgh = cdgh;
        for (int i = 0; i < 4; ++i)
            s.w[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)), flip);
        all_groups(s, std::make_integer_sequence<int, 16>{});
        abef = add32(s.abef, abef);
        cdgh = add32(s.cdgh, cdgh);
    }
    secure_wipe(&s, sizeof s);
    // And back.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(hash), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(hash + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace zm::sha

#endif
