// SHA-1 (FIPS 180-4, section 6.1).
#include "sha_private.h"
#include "zm_wipe.h"

#include <bit>
#include <utility>

namespace zm::sha {

namespace {

// Computes SHA-1 behind four C-style calls that reset, feed, finish and read a context. Input,
// final bits and result go to the Engine instance built on the Sha1 traits, whose compress
// forwards to sha1_compress. The portable compression unrolls its 80 rounds at compile time, and
// they share one 16-word ring, so they must run once each in ascending order.
constexpr uint32_t K1 = 0x5A827999, K2 = 0x6ED9EBA1, K3 = 0x8F1BBCDC,
                   K4 = 0xCA62C1D6;

// Ch, Parity and Maj, the last two rewritten to need one operation less.
inline uint32_t F(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t G(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
// Majority of each bit: with b = 1, c = 0, d = 1 the first term is 0 and d & (b | c) gives 1.
inline uint32_t H(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

// The schedule lives in a 16-word ring: W[t] overwrites W[t-16].
template <int t>
[[gnu::always_inline]] inline uint32_t schedule(uint32_t *w) {
    if constexpr (t < 16) {
        return w[t];
    } else {
        // Since t - 16 and t share a slot, w[t & 15] still holds the oldest word until the store
        // below: t = 16 reads slots 13, 8, 2 and 0, then overwrites 0.
        uint32_t x = std::rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^
                                   w[(t - 14) & 15] ^ w[t & 15],
                               1);
        w[t & 15] = x;
        return x;
    }
}

// One round without moving the five variables: the callers rotate their
// roles instead, which keeps them in registers.
template <int t>
[[gnu::always_inline]] inline void round(uint32_t a, uint32_t &b, uint32_t c, uint32_t d,
                  uint32_t &e, uint32_t *w) {
    uint32_t f, k;
    if constexpr (t < 20) {
        f = F(b, c, d), k = K1;
    } else if constexpr (t < 40) {
        f = G(b, c, d), k = K2;
    } else if constexpr (t < 60) {
        f = H(b, c, d), k = K3;
    } else {
        f = G(b, c, d), k = K4;
    }
    // e now holds what the standard calls the new a; with b turned in place, no other variable
    // changes.
    e += std::rotl(a, 5) + f + k + schedule<t>(w);
    b = std::rotl(b, 30);
}

template <int t>
[[gnu::always_inline]] inline void five_rounds(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d,
                        uint32_t &e, uint32_t *w) {
    round<t>(a, b, c, d, e, w);
    // The previous round left its new a in e, so e moves to the front; after five such turns the
    // names fit their roles again.
    round<t + 1>(e, a, b, c, d, w);
    round<t + 2>(d, e, a, b, c, w);
    round<t + 3>(c, d, e, a, b, w);
    round<t + 4>(b, c, d, e, a, w);
}

// The comma fold runs left to right, as the ring requires: g = 0 to 15 starts groups at rounds 0,
// 5, up to 75.
template <int... g>
[[gnu::always_inline]] inline void all_rounds(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d,
                       uint32_t &e, uint32_t *w,
                       std::integer_sequence<int, g...>) {
    (five_rounds<5 * g>(a, b, c, d, e, w), ...);
}

struct Sha1 {
    using Context = SHA1Context;
    using Word = uint32_t;
    static constexpr size_t kBlock = SHA1_Message_Block_Size;
    static void compress(uint32_t *h, const uint8_t *p, size_t n) {
        sha1_compress(h, p, n);
    }
};
using E = Engine<Sha1>;

}  // namespace

void sha1_compress_portable(uint32_t *hash, const uint8_t *blocks, size_t count) {
    uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4];
    uint32_t w[16];
    for (; count != 0; --count, blocks += 64) {
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
        uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
        all_rounds(a, b, c, d, e, w, std::make_integer_sequence<int, 16>{});
        // The sums carry straight into the next block, so hash is written just once, after the
        // loop; a count of 0 leaves it unchanged.
        a += a0, b += b0, c += c0, d += d0, e += e0;
    }
    hash[0] = a, hash[1] = b, hash[2] = c, hash[3] = d, hash[4] = e;
    secure_wipe(w, sizeof w);  // the words of HMAC's key pads, for one
}

}  // namespace zm::sha

using zm::sha::E;

// see zemro_crypto.h
int SHA1Reset(SHA1Context *context) {
    if (context == nullptr) return shaNull;
    E::reset(context, zm::sha::kSha1H0, 5);
    return shaSuccess;
}

// see zemro_crypto.h
int SHA1Input(SHA1Context *context, const uint8_t *bytes, unsigned int bytecount) {
    return E::input(context, bytes, bytecount);
}

// see zemro_crypto.h
int SHA1FinalBits(SHA1Context *context, uint8_t bits, unsigned int bit_count) {
    return E::final_bits(context, bits, bit_count);
}

// see zemro_crypto.h
int SHA1Result(SHA1Context *context, uint8_t Message_Digest[SHA1HashSize]) {
    return E::result(context, Message_Digest, SHA1HashSize);
}
