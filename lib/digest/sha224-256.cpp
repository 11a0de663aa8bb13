// SHA-224 and SHA-256 (FIPS 180-4, sections 6.2 and 6.3): one engine, two
// initial hash values and digest lengths.
#include "sha2_rounds.h"
#include "sha_private.h"

#include <bit>
#include <utility>

namespace zm::sha {

namespace {

constexpr uint32_t SHA224_H0[8] = {0xC1059ED8, 0x367CD507, 0x3070DD17,
                                   0xF70E5939, 0xFFC00B31, 0x68581511,
                                   0x64F98FA7, 0xBEFA4FA4};
constexpr uint32_t SHA256_H0[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372,
                                   0xA54FF53A, 0x510E527F, 0x9B05688C,
                                   0x1F83D9AB, 0x5BE0CD19};

constexpr uint32_t K[64] = {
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

// What the shared rounds need of this word size.
struct Rounds {
    using Word = uint32_t;
    static constexpr int kRounds = 64;
    static constexpr const Word *K = zm::sha::K;
    // The rotations are nested so each function needs one copy of x, not
    // three: ror(ror(ror(x, 9) ^ x, 11) ^ x, 2) = ror2 ^ ror13 ^ ror22.
    static uint32_t Sigma0(uint32_t x) { return std::rotr(std::rotr(std::rotr(x, 9) ^ x, 11) ^ x, 2); }
    static uint32_t Sigma1(uint32_t x) { return std::rotr(std::rotr(std::rotr(x, 14) ^ x, 5) ^ x, 6); }
    static uint32_t sigma0(uint32_t x) { return std::rotr(std::rotr(x, 11) ^ x, 7) ^ (x >> 3); }
    static uint32_t sigma1(uint32_t x) { return std::rotr(std::rotr(x, 2) ^ x, 17) ^ (x >> 10); }
    static Word load(const uint8_t *p) { return load_be32(p); }
};

struct Sha256 {
    using Context = SHA256Context;
    using Word = uint32_t;
    static constexpr size_t kBlock = SHA256_Message_Block_Size;
    static void compress(uint32_t *h, const uint8_t *p, size_t n) {
        sha2::compress<Rounds>(h, p, n);
    }
};
using E = Engine<Sha256>;

}  // namespace

}  // namespace zm::sha

using zm::sha::E;

// see zemro_crypto.h
int SHA224Reset(SHA224Context *context) {
    if (context == nullptr) return shaNull;
    E::reset(context, zm::sha::SHA224_H0, 8);
    return shaSuccess;
}

int SHA224Input(SHA224Context *context, const uint8_t *bytes, unsigned int bytecount) {
    return E::input(context, bytes, bytecount);
}

int SHA224FinalBits(SHA224Context *context, uint8_t bits, unsigned int bit_count) {
    return E::final_bits(context, bits, bit_count);
}

int SHA224Result(SHA224Context *context, uint8_t Message_Digest[SHA224HashSize]) {
    return E::result(context, Message_Digest, SHA224HashSize);
}

int SHA256Reset(SHA256Context *context) {
    if (context == nullptr) return shaNull;
    E::reset(context, zm::sha::SHA256_H0, 8);
    return shaSuccess;
}

int SHA256Input(SHA256Context *context, const uint8_t *bytes, unsigned int bytecount) {
    return E::input(context, bytes, bytecount);
}

int SHA256FinalBits(SHA256Context *context, uint8_t bits, unsigned int bit_count) {
    return E::final_bits(context, bits, bit_count);
}

int SHA256Result(SHA256Context *context, uint8_t Message_Digest[SHA256HashSize]) {
    return E::result(context, Message_Digest, SHA256HashSize);
}
