// AES-128 (FIPS-197), byte-oriented, with the round keys derived on the
// fly. Small and free of per-key set-up; the S-box lookups are indexed by
// secret bytes, so timing can depend on key and data.
#include "aes_impl.h"

#include <array>

namespace {

constexpr std::array<uint8_t, 256> rijndael_sbox = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

// The inverse is derived from the forward table so the two cannot disagree.
constexpr std::array<uint8_t, 256> rijndael_inv_sbox = [] {
    std::array<uint8_t, 256> inv{};
    for (int i = 0; i < 256; ++i) inv[rijndael_sbox[i]] = static_cast<uint8_t>(i);
    return inv;
}();

// Leading bytes of Rcon[1..10].
constexpr std::array<uint8_t, 10> RC = {0x01, 0x02, 0x04, 0x08, 0x10,
                                        0x20, 0x40, 0x80, 0x1b, 0x36};

// The state and the working round key are held as four column words, byte
// r of a column in bits 8r..8r+7, so a round handles a column's four bytes
// with one operation where it can. The bytes still pass one at a time
// through the S-box.
using Column = uint32_t;

inline Column load_column(const uint8_t *p) {
    return Column{p[0]} | Column{p[1]} << 8 | Column{p[2]} << 16 | Column{p[3]} << 24;
}

inline void store_column(uint8_t *p, Column c) {
    for (int r = 0; r < 4; ++r) p[r] = static_cast<uint8_t>(c >> (8 * r));
}

inline uint8_t byte(Column c, int r) { return static_cast<uint8_t>(c >> (8 * r)); }

// Brings byte r+n of a column to byte r.
inline Column next(Column c, int n) { return c >> (8 * n) | c << (32 - 8 * n); }

// xtime on all four bytes at once: shift each left one bit and reduce the
// ones that overflowed by 0x1b.
inline Column xtime(Column x) {
    return ((x & 0x7f7f7f7fu) << 1) ^ (((x >> 7) & 0x01010101u) * 0x1b);
}

// Round key k-1 to round key k: column 0 takes the S-box images of bytes
// 13, 14, 15, 12 and the round constant, then each column the one before.
inline void next_round_key(Column *rk, int k) {
    rk[0] ^= Column{rijndael_sbox[byte(rk[3], 1)]} ^ RC[k - 1];
    rk[0] ^= Column{rijndael_sbox[byte(rk[3], 2)]} << 8;
    rk[0] ^= Column{rijndael_sbox[byte(rk[3], 3)]} << 16;
    rk[0] ^= Column{rijndael_sbox[byte(rk[3], 0)]} << 24;
    rk[1] ^= rk[0];
    rk[2] ^= rk[1];
    rk[3] ^= rk[2];
}

// Round key k to round key k-1: the same steps undone in reverse order.
inline void previous_round_key(Column *rk, int k) {
    rk[3] ^= rk[2];
    rk[2] ^= rk[1];
    rk[1] ^= rk[0];
    rk[0] ^= Column{rijndael_sbox[byte(rk[3], 1)]} ^ RC[k - 1];
    rk[0] ^= Column{rijndael_sbox[byte(rk[3], 2)]} << 8;
    rk[0] ^= Column{rijndael_sbox[byte(rk[3], 3)]} << 16;
    rk[0] ^= Column{rijndael_sbox[byte(rk[3], 0)]} << 24;
}

// Row r moves r columns left; substituting during the move saves a pass.
inline void sub_shift_rows(Column *s) {
    Column t[4];
    for (int c = 0; c < 4; ++c)
        t[c] = Column{rijndael_sbox[byte(s[c], 0)]} |
               Column{rijndael_sbox[byte(s[(c + 1) & 3], 1)]} << 8 |
               Column{rijndael_sbox[byte(s[(c + 2) & 3], 2)]} << 16 |
               Column{rijndael_sbox[byte(s[(c + 3) & 3], 3)]} << 24;
    for (int c = 0; c < 4; ++c) s[c] = t[c];
}

inline void inv_shift_sub_rows(Column *s) {
    Column t[4];
    for (int c = 0; c < 4; ++c)
        t[c] = Column{rijndael_inv_sbox[byte(s[c], 0)]} |
               Column{rijndael_inv_sbox[byte(s[(c + 3) & 3], 1)]} << 8 |
               Column{rijndael_inv_sbox[byte(s[(c + 2) & 3], 2)]} << 16 |
               Column{rijndael_inv_sbox[byte(s[(c + 1) & 3], 3)]} << 24;
    for (int c = 0; c < 4; ++c) s[c] = t[c];
}

// With T = a0 ^ a1 ^ a2 ^ a3 in every byte: b_i = a_i ^ T ^ xtime(a_i ^
// a_i+1), that is {02}a_i ^ {03}a_i+1 ^ a_i+2 ^ a_i+3.
inline Column mix_column(Column a) {
    Column pairs = a ^ next(a, 1);
    Column t = pairs ^ next(pairs, 2);
    return a ^ t ^ xtime(pairs);
}

// {0e}a_i ^ {0b}a_i+1 ^ {0d}a_i+2 ^ {09}a_i+3, as
// b_i = a_i ^ T ^ {08}T ^ {04}(a_i ^ a_i+2) ^ {02}(a_i ^ a_i+1):
// a few xtimes instead of four multiplication tables.
inline Column inv_mix_column(Column a) {
    Column pairs = a ^ next(a, 1);
    Column opposite = a ^ next(a, 2);
    Column t = opposite ^ next(opposite, 1);
    return a ^ t ^ xtime(pairs) ^ xtime(xtime(opposite)) ^ xtime(xtime(xtime(t)));
}

}  // namespace

namespace zm::aes {

void encrypt_bytes(uint8_t *block, const uint8_t *key) {
    Column rk[4], s[4];
    for (int c = 0; c < 4; ++c) {
        rk[c] = load_column(key + 4 * c);
        s[c] = load_column(block + 4 * c) ^ rk[c];
    }
    for (int k = 1; k <= 10; ++k) {
        sub_shift_rows(s);
        next_round_key(rk, k);
        for (int c = 0; c < 4; ++c) s[c] = (k != 10 ? mix_column(s[c]) : s[c]) ^ rk[c];
    }
    for (int c = 0; c < 4; ++c) store_column(block + 4 * c, s[c]);
}

void decrypt_bytes(uint8_t *block, const uint8_t *key) {
    Column rk[4], s[4];
    for (int c = 0; c < 4; ++c) rk[c] = load_column(key + 4 * c);
    for (int k = 1; k <= 10; ++k) next_round_key(rk, k);
    for (int c = 0; c < 4; ++c) s[c] = load_column(block + 4 * c) ^ rk[c];
    for (int k = 10; k >= 1; --k) {
        inv_shift_sub_rows(s);
        previous_round_key(rk, k);
        for (int c = 0; c < 4; ++c) {
            s[c] ^= rk[c];
            if (k != 1) s[c] = inv_mix_column(s[c]);
        }
    }
    for (int c = 0; c < 4; ++c) store_column(block + 4 * c, s[c]);
}

}  // namespace zm::aes
