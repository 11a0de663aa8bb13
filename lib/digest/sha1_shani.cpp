// SHA-1 with the SHA extensions: four rounds per instruction, the message
// schedule in vector registers. Built for any x86-64; the registry calls it
// only on a CPU that announces SHA, SSSE3 and SSE4.1.
#include "sha_private.h"

#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)

#include "shani_support.h"
#include "zm_wipe.h"

#include <utility>

namespace zm::sha {

namespace {

struct State {
    __m128i abcd;
    __m128i prev;  // abcd before the last group of rounds: its a is the next e
    __m128i w[4];  // the schedule, four words a group, a ring of four groups
};

// Group g of twenty: four rounds over schedule words 4g..4g+3; then the
// group four ahead replaces this one in the ring, from the four groups
// now present: W[g+4] = msg2(msg1(W[g], W[g+1]) ^ W[g+2], W[g+3]).
template <int g>
ZM_SHANI void group(State &s, __m128i e0) {
    __m128i &w = s.w[g & 3];
    __m128i e = g == 0 ? add32(e0, w) : _mm_sha1nexte_epu32(s.prev, w);
    s.prev = s.abcd;
    s.abcd = _mm_sha1rnds4_epu32(s.abcd, e, g / 5);
    if constexpr (g < 16)
        w = _mm_sha1msg2_epu32(
            _mm_xor_si128(_mm_sha1msg1_epu32(w, s.w[(g + 1) & 3]), s.w[(g + 2) & 3]),
            s.w[(g + 3) & 3]);
}

template <int... g>
ZM_SHANI void all_groups(State &s, __m128i e0, std::integer_sequence<int, g...>) {
    (group<g>(s, e0), ...);
}

}  // namespace

__attribute__((target("sha,sse4.1")))
void sha1_compress_shani(uint32_t *hash, const uint8_t *blocks, size_t count) {
    // Words as the instructions want them: a in the top lane, e alone on top.
    const __m128i flip = _mm_set_epi64x(0x0001020304050607, 0x08090a0b0c0d0e0f);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(hash)), 0x1B);
    __m128i e = _mm_set_epi32(static_cast<int>(hash[4]), 0, 0, 0);
    // One schedule for all blocks, wiped at the end: it holds the message
    // block byte-swapped, which for HMAC is the key's pad.
    State s;
    for (; count != 0; --count, blocks += 64) {
        s.abcd = abcd;
        s.prev = abcd;
        for (int i = 0; i < 4; ++i)
            s.w[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)), flip);
        all_groups(s, e, std::make_integer_sequence<int, 20>{});
        e = _mm_sha1nexte_epu32(s.prev, e);
        abcd = add32(s.abcd, abcd);
    }
    secure_wipe(&s, sizeof s);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(hash), _mm_shuffle_epi32(abcd, 0x1B));
    hash[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}

}  // namespace zm::sha

#endif
