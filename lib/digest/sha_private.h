// sha_private.h: what the three hash engines share: byte order, the bit
// counter and the record lifecycle. Each engine supplies a traits type with
// its record, block size and compression function; the lifecycle rules are
// then written once here for all of them.
#ifndef ZM_SHA_PRIVATE_H
#define ZM_SHA_PRIVATE_H

#include "zemro.h"
#include "zm_cpu.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zm::sha {

inline uint32_t load_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
           uint32_t{p[3]};
}

inline uint64_t load_be64(const uint8_t *p) {
    return uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}

// Spelled out so the compiler sees one byte-swapped store, not a loop.
inline void store_be32(uint8_t *p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
}

inline void store_be64(uint8_t *p, uint64_t w) {
    store_be32(p, static_cast<uint32_t>(w >> 32));
    store_be32(p + 4, static_cast<uint32_t>(w));
}

template <class Word>
inline void store_be(uint8_t *p, Word w) {
    if constexpr (sizeof(Word) == 4)
        store_be32(p, w);
    else
        store_be64(p, w);
}

// The block compressions: each runs count whole blocks into the chaining
// value. Every one has a registry of implementations (zm_cpu.h), fastest
// first and the portable one last; the engines, HMAC-SHA1 and PBKDF2 call
// through it. Names: "shani" (SHA-1, SHA-256: the SHA extensions), "avx2"
// (SHA-512: a vector message schedule and BMI2 rotations), "portable".
using compress32_fn = void (*)(uint32_t *hash, const uint8_t *blocks, size_t count);
using compress64_fn = void (*)(uint64_t *hash, const uint8_t *blocks, size_t count);
dispatch::Choice<compress32_fn> &sha1_choice();
dispatch::Choice<compress32_fn> &sha256_choice();  // SHA-224 too
dispatch::Choice<compress64_fn> &sha512_choice();  // SHA-384 too

void sha1_compress_portable(uint32_t *hash, const uint8_t *blocks, size_t count);
void sha256_compress_portable(uint32_t *hash, const uint8_t *blocks, size_t count);
void sha512_compress_portable(uint64_t *hash, const uint8_t *blocks, size_t count);
#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)
void sha1_compress_shani(uint32_t *hash, const uint8_t *blocks, size_t count);
void sha256_compress_shani(uint32_t *hash, const uint8_t *blocks, size_t count);
void sha512_compress_avx2(uint64_t *hash, const uint8_t *blocks, size_t count);
#endif

// SHA-1's initial hash value (FIPS 180-4, section 5.3.1): the engine's
// reset and PBKDF2's pad states start from it.
inline constexpr uint32_t kSha1H0[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE,
                                        0x10325476, 0xC3D2E1F0};

// The SHA-1 compression as chosen for this CPU; PBKDF2's HMAC-SHA1 path
// calls it directly, keeping pad states instead of whole records.
inline void sha1_compress(uint32_t *hash, const uint8_t *blocks, size_t count) {
    sha1_choice().get()(hash, blocks, count);
}

// Traits interface, one per engine record:
//   Context, Word (chaining and length word), kBlock,
//   static void compress(Word *hash, const uint8_t *blocks, size_t count).
template <class T>
struct Engine {
    using Context = typename T::Context;
    using Word = typename T::Word;
    static constexpr size_t kBlock = T::kBlock;
    static constexpr size_t kLengthBytes = 2 * sizeof(Word);
    static constexpr size_t kPadLimit = kBlock - kLengthBytes;

    static void reset(Context *c, const Word *h0, size_t words) {
        std::memcpy(c->Intermediate_Hash, h0, words * sizeof(Word));
        c->Length_Low = 0;
        c->Length_High = 0;
        c->Message_Block_Index = 0;
        c->Computed = 0;
        c->Corrupted = 0;
    }

    // Adds bits to the counter; a carry out of its top half poisons the
    // record, and the caller stops there.
    static bool add_length(Context *c, Word bits) {
        Word low = c->Length_Low + bits;
        if (low < c->Length_Low && ++c->Length_High == 0) {
            c->Length_Low = low;
            c->Corrupted = shaInputTooLong;
            return false;
        }
        c->Length_Low = low;
        return true;
    }

    // True when count more bytes fit the counter, so the whole count can be
    // added up front and whole blocks hashed straight from the caller's
    // buffer. Only a counter within 2^35 bits of its end takes the slow
    // byte-by-byte path, which then stops exactly where it overflows.
    static bool fits(const Context *c, unsigned int count) {
        constexpr Word kMax = std::numeric_limits<Word>::max();
        uint64_t bits = uint64_t{count} * 8;
        if constexpr (sizeof(Word) == 4) {
            uint64_t total = uint64_t{c->Length_High} << 32 | c->Length_Low;
            return bits <= ~uint64_t{0} - total;
        } else {
            return c->Length_High != kMax || bits <= kMax - c->Length_Low;
        }
    }

    static void add_bits(Context *c, uint64_t bits) {
        if constexpr (sizeof(Word) == 4) {
            uint64_t total = (uint64_t{c->Length_High} << 32 | c->Length_Low) + bits;
            c->Length_Low = static_cast<uint32_t>(total);
            c->Length_High = static_cast<uint32_t>(total >> 32);
        } else {
            Word low = c->Length_Low + bits;
            if (low < c->Length_Low) ++c->Length_High;
            c->Length_Low = low;
        }
    }

    static int input(Context *c, const uint8_t *bytes, unsigned int count) {
        if (count == 0) return shaSuccess;
        if (c == nullptr || bytes == nullptr) return shaNull;
        if (c->Computed) return c->Corrupted = shaStateError;
        if (c->Corrupted) return c->Corrupted;

        if (!fits(c, count)) {
            while (count--) {
                c->Message_Block[c->Message_Block_Index++] = *bytes++;
                if (!add_length(c, 8)) return shaInputTooLong;
                if (static_cast<size_t>(c->Message_Block_Index) == kBlock) {
                    T::compress(c->Intermediate_Hash, c->Message_Block, 1);
                    c->Message_Block_Index = 0;
                }
            }
            return shaSuccess;
        }

        add_bits(c, uint64_t{count} * 8);
        size_t n = count;
        size_t index = static_cast<size_t>(c->Message_Block_Index);
        if (index != 0) {
            size_t take = kBlock - index < n ? kBlock - index : n;
            std::memcpy(c->Message_Block + index, bytes, take);
            index += take;
            bytes += take;
            n -= take;
            if (index < kBlock) {
                c->Message_Block_Index = static_cast<int_least16_t>(index);
                return shaSuccess;
            }
            T::compress(c->Intermediate_Hash, c->Message_Block, 1);
        }
        if (n >= kBlock) {
            T::compress(c->Intermediate_Hash, bytes, n / kBlock);
            bytes += n - n % kBlock;
            n %= kBlock;
        }
        std::memcpy(c->Message_Block, bytes, n);
        c->Message_Block_Index = static_cast<int_least16_t>(n);
        return shaSuccess;
    }

    // Pads with pad_byte (the final bits with their marker bit, or 0x80),
    // appends the bit count and hashes the last block(s). The buffer and
    // the counter are wiped so the message leaves no trace in the record.
    static void finish(Context *c, uint8_t pad_byte) {
        size_t index = static_cast<size_t>(c->Message_Block_Index);
        c->Message_Block[index++] = pad_byte;
        if (index > kPadLimit) {
            std::memset(c->Message_Block + index, 0, kBlock - index);
            T::compress(c->Intermediate_Hash, c->Message_Block, 1);
            index = 0;
        }
        std::memset(c->Message_Block + index, 0, kPadLimit - index);
        store_be(c->Message_Block + kPadLimit, c->Length_High);
        store_be(c->Message_Block + kPadLimit + sizeof(Word), c->Length_Low);
        T::compress(c->Intermediate_Hash, c->Message_Block, 1);

        std::memset(c->Message_Block, 0, kBlock);
        c->Message_Block_Index = 0;
        c->Length_Low = 0;
        c->Length_High = 0;
        c->Computed = 1;
    }

    static int final_bits(Context *c, uint8_t bits, unsigned int count) {
        // Bits are kept from the top of the byte; the marker is the bit
        // right below the last one kept.
        static constexpr uint8_t kMask[8] = {0x00, 0x80, 0xC0, 0xE0,
                                             0xF0, 0xF8, 0xFC, 0xFE};
        static constexpr uint8_t kMark[8] = {0x80, 0x40, 0x20, 0x10,
                                             0x08, 0x04, 0x02, 0x01};
        if (count == 0) return shaSuccess;
        if (c == nullptr) return shaNull;
        if (c->Computed || count >= 8) return c->Corrupted = shaStateError;
        if (c->Corrupted) return c->Corrupted;

        bool ok = add_length(c, static_cast<Word>(count));
        finish(c, static_cast<uint8_t>((bits & kMask[count]) | kMark[count]));
        return ok ? shaSuccess : shaInputTooLong;
    }

    static int result(Context *c, uint8_t *digest, size_t digest_size) {
        if (c == nullptr || digest == nullptr) return shaNull;
        if (c->Corrupted) return c->Corrupted;
        if (!c->Computed) finish(c, 0x80);
        // Every digest size is a whole number of words.
        for (size_t i = 0; i < digest_size / sizeof(Word); ++i)
            store_be(digest + i * sizeof(Word), c->Intermediate_Hash[i]);
        return shaSuccess;
    }
};

}  // namespace zm::sha

#endif  // ZM_SHA_PRIVATE_H
