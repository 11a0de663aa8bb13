// The compression function shared by SHA-256 and SHA-512 (FIPS 180-4,
// sections 6.2 and 6.4): the same rounds over 32- or 64-bit words, with
// their own constants and rotation amounts, which a traits type supplies:
//   Word, kRounds (a multiple of 8), K[kRounds], Sigma0, Sigma1, sigma0,
//   sigma1, and load (a big-endian word from the block).
#ifndef ZM_SHA2_ROUNDS_H
#define ZM_SHA2_ROUNDS_H

#include <cstddef>
#include <cstdint>
#include <utility>

namespace zm::sha::sha2 {

template <typename Word>
inline Word Ch(Word x, Word y, Word z) { return z ^ (x & (y ^ z)); }

// The schedule lives in a 16-word ring: W[t] overwrites W[t-16].
template <typename T, int t>
[[gnu::always_inline]] inline typename T::Word schedule(typename T::Word *w) {
    if constexpr (t < 16) {
        return w[t];
    } else {
        w[t & 15] += T::sigma1(w[(t - 2) & 15]) + w[(t - 7) & 15] + T::sigma0(w[(t - 15) & 15]);
        return w[t & 15];
    }
}

// One round without moving the eight variables; callers rotate the roles.
// Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the
// next round's b ^ c, so bc carries it over and saves an operation.
template <typename T, int t, typename Word = typename T::Word>
[[gnu::always_inline]] inline void round(Word a, Word b, Word &d, Word e, Word f, Word g, Word &h,
                                         Word &bc, Word *w) {
    Word t1 = h + T::Sigma1(e) + Ch(e, f, g) + T::K[t] + schedule<T, t>(w);
    Word ab = a ^ b;
    d += t1;
    h = t1 + T::Sigma0(a) + (b ^ (ab & bc));
    bc = ab;
}

template <typename T, int t, typename Word = typename T::Word>
[[gnu::always_inline]] inline void eight_rounds(Word &a, Word &b, Word &c, Word &d, Word &e,
                                                Word &f, Word &g, Word &h, Word &bc, Word *w) {
    round<T, t>(a, b, d, e, f, g, h, bc, w);
    round<T, t + 1>(h, a, c, d, e, f, g, bc, w);
    round<T, t + 2>(g, h, b, c, d, e, f, bc, w);
    round<T, t + 3>(f, g, a, b, c, d, e, bc, w);
    round<T, t + 4>(e, f, h, a, b, c, d, bc, w);
    round<T, t + 5>(d, e, g, h, a, b, c, bc, w);
    round<T, t + 6>(c, d, f, g, h, a, b, bc, w);
    round<T, t + 7>(b, c, e, f, g, h, a, bc, w);
}

template <typename T, int... n, typename Word = typename T::Word>
[[gnu::always_inline]] inline void all_rounds(Word *hash, Word *w,
                                              std::integer_sequence<int, n...>) {
    // Plain locals rather than an array, so they live in registers.
    Word a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4], f = hash[5],
         g = hash[6], h = hash[7];
    Word bc = b ^ c;
    (eight_rounds<T, 8 * n>(a, b, c, d, e, f, g, h, bc, w), ...);
    hash[0] += a, hash[1] += b, hash[2] += c, hash[3] += d;
    hash[4] += e, hash[5] += f, hash[6] += g, hash[7] += h;
}

// Runs the compression function over count whole blocks of 16 words.
template <typename T>
void compress(typename T::Word *hash, const uint8_t *blocks, size_t count) {
    using Word = typename T::Word;
    for (; count != 0; --count, blocks += 16 * sizeof(Word)) {
        Word w[16];
        for (int i = 0; i < 16; ++i) w[i] = T::load(blocks + sizeof(Word) * i);
        all_rounds<T>(hash, w, std::make_integer_sequence<int, T::kRounds / 8>{});
    }
}

}  // namespace zm::sha::sha2

#endif  // ZM_SHA2_ROUNDS_H
