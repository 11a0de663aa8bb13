// The compression function shared by SHA-256 and SHA-512 (FIPS 180-4,
// sections 6.2 and 6.4): the same rounds over 32- or 64-bit words, with
// their own constants and rotation amounts, which a traits type supplies:
//   Word, kRounds (a multiple of 8), K[kRounds], Sigma0, Sigma1, sigma0,
//   sigma1, and load (a big-endian word from the block). Both parameter
// sets close the file; the portable and the hardware paths share them.
#ifndef ZM_SHA2_ROUNDS_H
#define ZM_SHA2_ROUNDS_H

#include "sha_private.h"
#include "zm_wipe.h"

#include <bit>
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

// W[t] + K[t]. A traits type that declares kScheduled has computed them
// beforehand, into w[t].
template <typename T, int t>
[[gnu::always_inline]] inline typename T::Word word_plus_k(typename T::Word *w) {
    if constexpr (requires { T::kScheduled; })
        return w[t];
    else
        return T::K[t] + schedule<T, t>(w);
}

// One round without moving the eight variables; callers rotate the roles.
// Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the
// next round's b ^ c, so bc carries it over and saves an operation.
template <typename T, int t, typename Word = typename T::Word>
[[gnu::always_inline]] inline void round(Word a, Word b, Word &d, Word e, Word f, Word g, Word &h,
                                         Word &bc, Word *w) {
    Word t1 = h + T::Sigma1(e) + Ch(e, f, g) + word_plus_k<T, t>(w);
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
    Word w[16];
    for (; count != 0; --count, blocks += 16 * sizeof(Word)) {
        for (int i = 0; i < 16; ++i) w[i] = T::load(blocks + sizeof(Word) * i);
        all_rounds<T>(hash, w, std::make_integer_sequence<int, T::kRounds / 8>{});
    }
    secure_wipe(w, sizeof w);  // the words of HMAC's key pads, for one
}

}  // namespace zm::sha::sha2

// The two parameter sets: round constants, rotation amounts, word loads.
namespace zm::sha {

inline constexpr uint32_t kK256[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1,
    0x923F82A4, 0xAB1C5ED5, 0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3,
    0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174, 0xE49B69C1, 0xEFBE4786,
    0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147,
    0x06CA6351, 0x14292967, 0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13,
    0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85, 0xA2BFE8A1, 0xA81A664B,
    0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A,
    0x5B9CCA4F, 0x682E6FF3, 0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208,
    0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

inline constexpr uint64_t kK512[80] = {
    0x428A2F98D728AE22, 0x7137449123EF65CD, 0xB5C0FBCFEC4D3B2F, 0xE9B5DBA58189DBBC,
    0x3956C25BF348B538, 0x59F111F1B605D019, 0x923F82A4AF194F9B, 0xAB1C5ED5DA6D8118,
    0xD807AA98A3030242, 0x12835B0145706FBE, 0x243185BE4EE4B28C, 0x550C7DC3D5FFB4E2,
    0x72BE5D74F27B896F, 0x80DEB1FE3B1696B1, 0x9BDC06A725C71235, 0xC19BF174CF692694,
    0xE49B69C19EF14AD2, 0xEFBE4786384F25E3, 0x0FC19DC68B8CD5B5, 0x240CA1CC77AC9C65,
    0x2DE92C6F592B0275, 0x4A7484AA6EA6E483, 0x5CB0A9DCBD41FBD4, 0x76F988DA831153B5,
    0x983E5152EE66DFAB, 0xA831C66D2DB43210, 0xB00327C898FB213F, 0xBF597FC7BEEF0EE4,
    0xC6E00BF33DA88FC2, 0xD5A79147930AA725, 0x06CA6351E003826F, 0x142929670A0E6E70,
    0x27B70A8546D22FFC, 0x2E1B21385C26C926, 0x4D2C6DFC5AC42AED, 0x53380D139D95B3DF,
    0x650A73548BAF63DE, 0x766A0ABB3C77B2A8, 0x81C2C92E47EDAEE6, 0x92722C851482353B,
    0xA2BFE8A14CF10364, 0xA81A664BBC423001, 0xC24B8B70D0F89791, 0xC76C51A30654BE30,
    0xD192E819D6EF5218, 0xD69906245565A910, 0xF40E35855771202A, 0x106AA07032BBD1B8,
    0x19A4C116B8D2D0C8, 0x1E376C085141AB53, 0x2748774CDF8EEB99, 0x34B0BCB5E19B48A8,
    0x391C0CB3C5C95A63, 0x4ED8AA4AE3418ACB, 0x5B9CCA4F7763E373, 0x682E6FF3D6B2B8A3,
    0x748F82EE5DEFB2FC, 0x78A5636F43172F60, 0x84C87814A1F0AB72, 0x8CC702081A6439EC,
    0x90BEFFFA23631E28, 0xA4506CEBDE82BDE9, 0xBEF9A3F7B2C67915, 0xC67178F2E372532B,
    0xCA273ECEEA26619C, 0xD186B8C721C0C207, 0xEADA7DD6CDE0EB1E, 0xF57D4F7FEE6ED178,
    0x06F067AA72176FBA, 0x0A637DC5A2C898A6, 0x113F9804BEF90DAE, 0x1B710B35131C471B,
    0x28DB77F523047D84, 0x32CAAB7B40C72493, 0x3C9EBE0A15C9BEBC, 0x431D67C49C100D4C,
    0x4CC5D4BECB3E42B6, 0x597F299CFC657E2A, 0x5FCB6FAB3AD6FAEC, 0x6C44198C4A475817};

// SHA-224 and SHA-256.
struct Rounds256 {
    using Word = uint32_t;
    static constexpr int kRounds = 64;
    static constexpr const Word *K = kK256;
    // The rotations are nested so each function needs one copy of x, not
    // three: ror(ror(ror(x, 9) ^ x, 11) ^ x, 2) = ror2 ^ ror13 ^ ror22.
    static constexpr uint32_t Sigma0(uint32_t x) {
        return std::rotr(std::rotr(std::rotr(x, 9) ^ x, 11) ^ x, 2);
    }
    static constexpr uint32_t Sigma1(uint32_t x) {
        return std::rotr(std::rotr(std::rotr(x, 14) ^ x, 5) ^ x, 6);
    }
    static constexpr uint32_t sigma0(uint32_t x) {
        return std::rotr(std::rotr(x, 11) ^ x, 7) ^ (x >> 3);
    }
    static constexpr uint32_t sigma1(uint32_t x) {
        return std::rotr(std::rotr(x, 2) ^ x, 17) ^ (x >> 10);
    }
    static Word load(const uint8_t *p) { return load_be32(p); }
};

// SHA-384 and SHA-512.
struct Rounds512 {
    using Word = uint64_t;
    static constexpr int kRounds = 80;
    static constexpr const Word *K = kK512;
    // The rotations are nested so each function needs one copy of x, not
    // three: ror(ror(ror(x, 5) ^ x, 6) ^ x, 28) = ror28 ^ ror34 ^ ror39.
    static constexpr uint64_t Sigma0(uint64_t x) {
        return std::rotr(std::rotr(std::rotr(x, 5) ^ x, 6) ^ x, 28);
    }
    static constexpr uint64_t Sigma1(uint64_t x) {
        return std::rotr(std::rotr(std::rotr(x, 23) ^ x, 4) ^ x, 14);
    }
    static constexpr uint64_t sigma0(uint64_t x) {
        return std::rotr(std::rotr(x, 7) ^ x, 1) ^ (x >> 7);
    }
    static constexpr uint64_t sigma1(uint64_t x) {
        return std::rotr(std::rotr(x, 42) ^ x, 19) ^ (x >> 6);
    }
    static Word load(const uint8_t *p) { return load_be64(p); }
};

}  // namespace zm::sha

#endif  // ZM_SHA2_ROUNDS_H
