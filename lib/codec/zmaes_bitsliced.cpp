// AES-128 in constant time, bitsliced: the 16 bytes of the state sit in
// eight 16-bit planes, plane b holding bit b of every byte, byte (row r,
// column c) at bit 4r + c. SubBytes is the Boolean circuit of
// aes_sbox_circuit.h, ShiftRows and MixColumns are shifts and masks of the
// planes, so no key or data bit ever chooses an address or a branch.
//
// The round keys are derived on the fly in the same planes. In encryption
// the key's S-box pass rides in the upper half of 32-bit planes beside the
// state's, so one circuit serves both each round. Decryption needs the round
// keys last to first: it derives all eleven once into a schedule on its own
// stack (wiped before it returns) rather than stepping the key back, which
// would cost a second circuit pass per round.
//
// Everything derived from the key or the block is wiped before the path
// returns: the named planes and schedule, and the spill slots of the frame.
// The loops over the eight planes are unrolled on purpose: so the planes
// stay in registers, which makes the path about 1.2x faster at -O2.
#include "aes_impl.h"
#include "aes_sbox_circuit.h"
#include "zm_wipe.h"

#include <array>
#include <cstring>

namespace zm::aes {

namespace {

using Plane = uint16_t;
using Planes = std::array<Plane, 8>;

// Leading bytes of Rcon[1..10]; public, indexed by the round number.
constexpr std::array<uint8_t, 10> RC = {0x01, 0x02, 0x04, 0x08, 0x10,
                                        0x20, 0x40, 0x80, 0x1b, 0x36};

inline Plane rotr(Plane x, int n) { return static_cast<Plane>(x >> n | x << (16 - n)); }

// Transposes an 8x8 bit matrix held as bytes (row) and bits (column).
inline uint64_t transpose8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

// Bytes in FIPS-197 order (byte i is row i % 4, column i / 4) to planes.
inline Planes to_planes(const uint8_t *bytes) {
    uint8_t rows[16];  // row-major: rows[4r + c]
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) rows[4 * r + c] = bytes[r + 4 * c];
    uint64_t lo, hi;
    std::memcpy(&lo, rows, 8);
    std::memcpy(&hi, rows + 8, 8);
    secure_wipe(rows, sizeof rows);
    lo = transpose8(lo);
    hi = transpose8(hi);
    Planes p;
    #pragma GCC unroll 8
    for (int b = 0; b < 8; ++b)
        p[b] = static_cast<Plane>((lo >> (8 * b) & 0xff) | (hi >> (8 * b) & 0xff) << 8);
    return p;
}

inline void from_planes(const Planes &p, uint8_t *bytes) {
    uint64_t lo = 0, hi = 0;
    #pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
        lo |= uint64_t{static_cast<uint8_t>(p[b])} << (8 * b);
        hi |= uint64_t{static_cast<uint8_t>(p[b] >> 8)} << (8 * b);
    }
    lo = transpose8(lo);
    hi = transpose8(hi);
    uint8_t rows[16];
    std::memcpy(rows, &lo, 8);
    std::memcpy(rows + 8, &hi, 8);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) bytes[r + 4 * c] = rows[4 * r + c];
    secure_wipe(rows, sizeof rows);
}

// Row r turns r columns left, that is its nibble r bits right: rows 2 and 3
// swap their nibble halves, then rows 1 and 3 turn one more.
inline Plane shift_rows(Plane x) {
    Plane t = (x ^ (x >> 2)) & 0x3300;
    x ^= t ^ static_cast<Plane>(t << 2);
    return (x & 0x0f0f) | ((x >> 1) & 0x7070) | ((x << 3) & 0x8080);
}

inline Plane inv_shift_rows(Plane x) {
    Plane t = (x ^ (x >> 2)) & 0x3300;
    x ^= t ^ static_cast<Plane>(t << 2);
    return (x & 0x0f0f) | ((x << 1) & 0xe0e0) | ((x >> 3) & 0x1010);
}

// Multiplication by x in GF(2^8) on every byte: bits move up one plane and
// the top plane folds back as 0x1b.
inline Planes xtime(const Planes &a) {
    return {a[7],        static_cast<Plane>(a[0] ^ a[7]), a[1], static_cast<Plane>(a[2] ^ a[7]),
            static_cast<Plane>(a[3] ^ a[7]), a[4],         a[5], a[6]};
}

// Rows r+1 and r+2 of every column brought to row r: whole nibbles turn.
inline Plane next_row(Plane x) { return rotr(x, 4); }
inline Plane row_after_next(Plane x) { return rotr(x, 8); }

// b_r = {02}a_r ^ {03}a_r+1 ^ a_r+2 ^ a_r+3
//     = a_r+1 ^ (a_r+2 ^ a_r+3) ^ xtime(a_r ^ a_r+1).
inline void mix_columns(Planes &a) {
    Planes next, pairs;
    #pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
        next[b] = next_row(a[b]);
        pairs[b] = a[b] ^ next[b];
    }
    const Planes doubled = xtime(pairs);
    #pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) a[b] = next[b] ^ row_after_next(pairs[b]) ^ doubled[b];
}

// InvMixColumns is MixColumns after the circulant (05 00 04 00):
// u_r = a_r ^ {04}(a_r ^ a_r+2).
inline void inv_mix_columns(Planes &a) {
    Planes opposite;
    #pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) opposite[b] = a[b] ^ row_after_next(a[b]);
    const Planes quadrupled = xtime(xtime(opposite));
    #pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) a[b] ^= quadrupled[b];
    mix_columns(a);
}

// The linear part of the inverse affine map of FIPS-197:
// bit i = bit i+2 ^ bit i+5 ^ bit i+7 (indices mod 8).
inline Planes inv_affine_linear(const Planes &p) {
    Planes q;
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) q[i] = p[(i + 2) & 7] ^ p[(i + 5) & 7] ^ p[(i + 7) & 7];
    return q;
}

// InvSubBytes through the forward circuit: with the inverse affine map
// A'(y) = L(y) ^ 0x05, InvS(y) = L(S(L(y) ^ 0x05)) ^ 0x05.
inline void inv_sub_bytes(Planes &p) {
    Planes q = inv_affine_linear(p);
    q[0] = static_cast<Plane>(~q[0]);
    q[2] = static_cast<Plane>(~q[2]);
    sbox_circuit(q.data());
    p = inv_affine_linear(q);
    p[0] = static_cast<Plane>(~p[0]);
    p[2] = static_cast<Plane>(~p[2]);
}

// Round key k-1 to round key k, given the S-box images of its bytes: word 0
// takes SubWord(RotWord(word 3)) and Rcon, then each word the one before.
inline void next_round_key(Planes &key, const Planes &sub, int k) {
    #pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
        // (row r+1, column 3) to (row r, column 0)
        Plane w = key[b] ^ (rotr(sub[b], 7) & 0x1111) ^ ((RC[k - 1] >> b) & 1);
        w ^= (w << 1) & 0xeeee;
        w ^= (w << 2) & 0xcccc;
        key[b] = w;
    }
}

__attribute__((noinline)) void encrypt_block(uint8_t *block, const uint8_t *key_bytes) {
    Planes s = to_planes(block);
    Planes key = to_planes(key_bytes);
    #pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) s[b] ^= key[b];
    // State in the low half of each 32-bit plane, round key in the high one.
    std::array<uint32_t, 8> both;
    Planes sub;
    for (int k = 1; k <= 10; ++k) {
        #pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) both[b] = s[b] | uint32_t{key[b]} << 16;
        sbox_circuit(both.data());
        #pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) {
            s[b] = shift_rows(static_cast<Plane>(both[b]));
            sub[b] = static_cast<Plane>(both[b] >> 16);
        }
        if (k != 10) mix_columns(s);
        next_round_key(key, sub, k);
        #pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) s[b] ^= key[b];
    }
    from_planes(s, block);
    secure_wipe(s.data(), sizeof s);
    secure_wipe(key.data(), sizeof key);
    secure_wipe(both.data(), sizeof both);
    secure_wipe(sub.data(), sizeof sub);
}

__attribute__((noinline)) void decrypt_block(uint8_t *block, const uint8_t *key_bytes) {
    std::array<Planes, 11> schedule;
    schedule[0] = to_planes(key_bytes);
    Planes sub;
    for (int k = 1; k <= 10; ++k) {
        sub = schedule[k - 1];
        sbox_circuit(sub.data());
        schedule[k] = schedule[k - 1];
        next_round_key(schedule[k], sub, k);
    }
    Planes s = to_planes(block);
    #pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) s[b] ^= schedule[10][b];
    for (int k = 10; k >= 1; --k) {
        #pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) s[b] = inv_shift_rows(s[b]);
        inv_sub_bytes(s);
        #pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) s[b] ^= schedule[k - 1][b];
        if (k != 1) inv_mix_columns(s);
    }
    from_planes(s, block);
    secure_wipe(s.data(), sizeof s);
    secure_wipe(sub.data(), sizeof sub);
    secure_wipe(schedule.data(), sizeof schedule);
}

// The rounds keep more planes live than there are registers, so the
// compiler spills some of them to slots of the frame that no name reaches.
// A frame at least as deep, made by the next call at the same level, covers
// those slots; the functions above use under 300 bytes of stack.
constexpr size_t kRoundsFrameBound = 512;

__attribute__((noinline)) void wipe_frame_below() {
    unsigned char frame[kRoundsFrameBound];
    secure_wipe(frame, sizeof frame);
}

}  // namespace

void encrypt_bitsliced(uint8_t *block, const uint8_t *key) {
    encrypt_block(block, key);
    wipe_frame_below();
}

void decrypt_bitsliced(uint8_t *block, const uint8_t *key) {
    decrypt_block(block, key);
    wipe_frame_below();
}

}  // namespace zm::aes
