// SHA-224 and SHA-256 (FIPS 180-4, sections 6.2 and 6.3): one engine, two
// initial hash values and digest lengths.
#include "sha2_rounds.h"
#include "sha_private.h"

namespace zm::sha {

namespace {

// All eight words are needed although the digest has seven, because the compression works on the
// full state. Starting from other values than SHA-256 keeps one digest from being a prefix of the
// other.
constexpr uint32_t SHA224_H0[8] = {0xC1059ED8, 0x367CD507, 0x3070DD17,
                                   0xF70E5939, 0xFFC00B31, 0x68581511,
                                   0x64F98FA7, 0xBEFA4FA4};
constexpr uint32_t SHA256_H0[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372,
                                   0xA54FF53A, 0x510E527F, 0x9B05688C,
                                   0x1F83D9AB, 0x5BE0CD19};

struct Sha256 {
    using Context = SHA256Context;
    using Word = uint32_t;
    // With 64-byte blocks the length field starts at byte 56, so 55 buffered bytes plus the marker
    // still fit one block, while 56 force a second.
    static constexpr size_t kBlock = SHA256_Message_Block_Size;
    static void compress(uint32_t *h, const uint8_t *p, size_t n) {
        sha256_choice().get()(h, p, n);
    }
};
using E = Engine<Sha256>;

}  // namespace

// The registry calls this through a wrapper that wipes the stack below it, since the template
// clears only its schedule words.
void sha256_compress_portable(uint32_t *hash, const uint8_t *blocks, size_t count) {
    sha2::compress<Rounds256>(hash, blocks, count);
}

}  // namespace zm::sha

using zm::sha::E;

// see zemro_crypto.h
int SHA224Reset(SHA224Context *context) {
    // The engine's reset writes through the pointer unchecked, so null has to be stopped here; the
    // other calls leave that test to the engine.
    if (context == nullptr) return shaNull;
    E::reset(context, zm::sha::SHA224_H0, 8);
    return shaSuccess;
}

// see zemro_crypto.h
int SHA224Input(SHA224Context *context, const uint8_t *bytes, unsigned int bytecount) {
    return E::input(context, bytes, bytecount);
}

// see zemro_crypto.h
int SHA224FinalBits(SHA224Context *context, uint8_t bits, unsigned int bit_count) {
    return E::final_bits(context, bits, bit_count);
}

// see zemro_crypto.h
int SHA224Result(SHA224Context *context, uint8_t Message_Digest[SHA224HashSize]) {
    // 28 bytes make seven 32-bit words, so the eighth state word is never written out.
    return E::result(context, Message_Digest, SHA224HashSize);
}

// see zemro_crypto.h
int SHA256Reset(SHA256Context *context) {
    if (context == nullptr) return shaNull;
    E::reset(context, zm::sha::SHA256_H0, 8);
    return shaSuccess;
}

// see zemro_crypto.h
int SHA256Input(SHA256Context *context, const uint8_t *bytes, unsigned int bytecount) {
    return E::input(context, bytes, bytecount);
}

// see zemro_crypto.h
int SHA256FinalBits(SHA256Context *context, uint8_t bits, unsigned int bit_count) {
    // A bit_count of 0 succeeds without closing the message, and 8 or more marks the context
    // corrupted until the next reset.
    return E::final_bits(context, bits, bit_count);
}

// see zemro_crypto.h
int SHA256Result(SHA256Context *context, uint8_t Message_Digest[SHA256HashSize]) {
    return E::result(context, Message_Digest, SHA256HashSize);
}
