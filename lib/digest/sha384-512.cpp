// SHA-384 and SHA-512 (FIPS 180-4, sections 6.4 and 6.5): one engine, two
// initial hash values and digest lengths.
#include "sha2_rounds.h"
#include "sha_private.h"

namespace zm::sha {

namespace {

constexpr uint64_t SHA384_H0[8] = {
    0xCBBB9D5DC1059ED8, 0x629A292A367CD507, 0x9159015A3070DD17,
    0x152FECD8F70E5939, 0x67332667FFC00B31, 0x8EB44A8768581511,
    0xDB0C2E0D64F98FA7, 0x47B5481DBEFA4FA4};
constexpr uint64_t SHA512_H0[8] = {
    0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B,
    0xA54FF53A5F1D36F1, 0x510E527FADE682D1, 0x9B05688C2B3E6C1F,
    0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179};

struct Sha512 {
    using Context = SHA512Context;
    using Word = uint64_t;
    // Blocks of 128 bytes with a 16-byte length field put the padding limit at 112: 111 buffered
    // bytes plus the marker fit one block, 112 need two.
    static constexpr size_t kBlock = SHA512_Message_Block_Size;
    // n may exceed 1, as the engine passes runs of whole blocks straight from the caller's buffer.
    static void compress(uint64_t *h, const uint8_t *p, size_t n) {
        sha512_choice().get()(h, p, n);
    }
};
using E = Engine<Sha512>;

}  // namespace

void sha512_compress_portable(uint64_t *hash, const uint8_t *blocks, size_t count) {
    sha2::compress<Rounds512>(hash, blocks, count);
}

}  // namespace zm::sha

using zm::sha::E;

// see zemro_crypto.h
int SHA384Reset(SHA384Context *context) {
    if (context == nullptr) return shaNull;
    // Reset also clears the error and computed marks, so it is what makes a finished or corrupted
    // context usable again.
    E::reset(context, zm::sha::SHA384_H0, 8);
    return shaSuccess;
}

// see zemro_crypto.h
int SHA384Input(SHA384Context *context, const uint8_t *bytes, unsigned int bytecount) {
    return E::input(context, bytes, bytecount);
}

// see zemro_crypto.h
int SHA384FinalBits(SHA384Context *context, uint8_t bits, unsigned int bit_count) {
    return E::final_bits(context, bits, bit_count);
}

// see zemro_crypto.h
int SHA384Result(SHA384Context *context, uint8_t Message_Digest[SHA384HashSize]) {
    // 48 bytes make six 64-bit words; the last two state words stay behind in the context.
    return E::result(context, Message_Digest, SHA384HashSize);
}

// see zemro_crypto.h
int SHA512Reset(SHA512Context *context) {
    if (context == nullptr) return shaNull;
    E::reset(context, zm::sha::SHA512_H0, 8);
    return shaSuccess;
}

// see zemro_crypto.h
int SHA512Input(SHA512Context *context, const uint8_t *bytes, unsigned int bytecount) {
    // With 100 bytes buffered, 300 more fill the block with 28, hash two blocks in place and leave
    // 16 buffered.
    return E::input(context, bytes, bytecount);
}

// see zemro_crypto.h
int SHA512FinalBits(SHA512Context *context, uint8_t bits, unsigned int bit_count) {
    // Bits count from the top of the byte: 0xB6 with bit_count 3 keeps 0xA0, adds the marker 0x10
    // and pads with 0xB0.
    return E::final_bits(context, bits, bit_count);
}

// see zemro_crypto.h
int SHA512Result(SHA512Context *context, uint8_t Message_Digest[SHA512HashSize]) {
    // The first call pads and closes the message; a repeated one finds it computed and writes the
    // same digest again.
    return E::result(context, Message_Digest, SHA512HashSize);
}
