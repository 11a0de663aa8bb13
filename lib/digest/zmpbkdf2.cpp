// HMAC-SHA1 in the shape of a pseudo-random function, and PBKDF2
// (RFC 8018, section 5.2) over any such function.
#include "sha_private.h"

#include <climits>
#include <cstring>

namespace {

// Salt and the four-byte block number share one buffer with the function's
// output, so the buffer bounds the salt and the output size alike.
constexpr size_t kWorkSize = 256;
constexpr size_t kBlockNumberSize = 4;
constexpr size_t kMaxSalt = kWorkSize - kBlockNumberSize;
constexpr uint64_t kMaxBlocks = 0xFFFFFFFFu;  // the block number is 32 bits

constexpr size_t kSha1Size = SHA1HashSize;
constexpr size_t kSha1Block = SHA1_Message_Block_Size;

// HMAC-SHA1 with its two pad blocks hashed once: each MAC then costs the
// message's blocks plus one outer block instead of two more per call.
struct PadStates {
    uint32_t inner[5];
    uint32_t outer[5];
};

void make_pad_states(PadStates *s, const uint8_t *key, size_t key_len) {
    uint8_t hashed[kSha1Size];
    if (key_len > kSha1Block) {
        SHA1Context c;
        SHA1Reset(&c);
        SHA1Input(&c, key, static_cast<unsigned int>(key_len));
        SHA1Result(&c, hashed);
        key = hashed;
        key_len = kSha1Size;
    }
    uint8_t ipad[kSha1Block], opad[kSha1Block];
    for (size_t i = 0; i < kSha1Block; ++i) {
        uint8_t k = i < key_len ? key[i] : 0;
        ipad[i] = k ^ 0x36;
        opad[i] = k ^ 0x5c;
    }
    SHA1Context initial;  // for the initial hash value
    SHA1Reset(&initial);
    std::memcpy(s->inner, initial.Intermediate_Hash, sizeof s->inner);
    std::memcpy(s->outer, initial.Intermediate_Hash, sizeof s->outer);
    zm::sha::sha1_compress(s->inner, ipad, 1);
    zm::sha::sha1_compress(s->outer, opad, 1);
}

// A record that continues from a pad state, 64 bytes already counted.
void resume(SHA1Context *c, const uint32_t *state) {
    SHA1Reset(c);
    std::memcpy(c->Intermediate_Hash, state, sizeof c->Intermediate_Hash);
    c->Length_Low = kSha1Block * 8;
}

// The MAC of a 20-byte message is one block each way; build it directly.
void mac_of_digest(const PadStates &s, uint8_t *u) {
    constexpr uint32_t kBits = (kSha1Block + kSha1Size) * 8;
    uint8_t block[kSha1Block] = {};
    block[kSha1Size] = 0x80;
    zm::sha::store_be32(block + kSha1Block - 4, kBits);

    uint32_t h[5];
    std::memcpy(block, u, kSha1Size);
    std::memcpy(h, s.inner, sizeof h);
    zm::sha::sha1_compress(h, block, 1);
    for (int i = 0; i < 5; ++i) zm::sha::store_be32(block + 4 * i, h[i]);
    std::memcpy(h, s.outer, sizeof h);
    zm::sha::sha1_compress(h, block, 1);
    for (int i = 0; i < 5; ++i) zm::sha::store_be32(u + 4 * i, h[i]);
}

// PBKDF2 over zm_hmac_sha1, with the same result as calling it l * c
// times (iterations > 0). Never fails: the caller has ruled out the
// lengths that would.
void pbkdf2_hmac_sha1(const uint8_t *pass, size_t pass_len, uint8_t *work,
                      size_t in_len, unsigned int iterations, uint8_t *out,
                      size_t out_len) {
    PadStates s;
    make_pad_states(&s, pass, pass_len);
    size_t salt_len = in_len - kBlockNumberSize;
    for (uint32_t i = 1; out_len != 0; ++i) {
        size_t take = out_len < kSha1Size ? out_len : kSha1Size;
        zm::sha::store_be32(work + salt_len, i);
        uint8_t u[kSha1Size];
        SHA1Context c;
        resume(&c, s.inner);
        SHA1Input(&c, work, static_cast<unsigned int>(in_len));
        SHA1Result(&c, u);
        resume(&c, s.outer);
        SHA1Input(&c, u, kSha1Size);
        SHA1Result(&c, u);
        for (unsigned int j = 0;;) {
            // take is 1 to 20 here (out_len is not 0), which cppcheck misses.
            // cppcheck-suppress knownConditionTrueFalse
            for (size_t k = 0; k < take; ++k) out[k] ^= u[k];
            if (++j == iterations) break;
            mac_of_digest(s, u);
        }
        out += take;
        out_len -= take;
    }
}

}  // namespace

// see zemro_crypto.h
int zm_hmac_sha1(const uint8_t *key, size_t key_len, const uint8_t *text,
                 size_t text_len, uint8_t *out, size_t out_cap) {
    if (out_cap < kSha1Size) return 0;
    if (key_len > INT_MAX || text_len > INT_MAX) return 0;
    return hmac(SHA1, text, static_cast<int>(text_len), key,
                static_cast<int>(key_len), out) == shaSuccess;
}

int zm_pbkdf2(const char *passphrase, const uint8_t *salt, size_t salt_len,
              unsigned int iterations, uint8_t *out, size_t out_len,
              const zm_prf_desc *prf) {
    // Inputs the working buffer cannot hold, or that would make the block
    // count divide by zero or wrap the block number, are refused before
    // anything is written.
    if (prf == nullptr || prf->compute == nullptr) return 0;
    const size_t h_len = prf->out_size;
    if (h_len == 0 || h_len > kWorkSize || salt_len > kMaxSalt) return 0;
    if (out_len / h_len > kMaxBlocks ||
        (out_len / h_len == kMaxBlocks && out_len % h_len != 0))
        return 0;
    if (passphrase == nullptr || (salt == nullptr && salt_len != 0) ||
        (out == nullptr && out_len != 0))
        return 0;

    if (out_len == 0) return 1;
    std::memset(out, 0, out_len);
    // No round derives no key: an all-zero "key" must not pass for one.
    if (iterations == 0) return 0;

    const auto *pass = reinterpret_cast<const uint8_t *>(passphrase);
    const size_t pass_len = std::strlen(passphrase);
    uint8_t work[kWorkSize];

    if (prf->compute == zm_hmac_sha1 && h_len == kSha1Size &&
        pass_len <= INT_MAX) {
        if (salt_len != 0) std::memcpy(work, salt, salt_len);
        pbkdf2_hmac_sha1(pass, pass_len, work, salt_len + kBlockNumberSize,
                         iterations, out, out_len);
        return 1;
    }

    uint8_t *const out_start = out;
    const size_t out_total = out_len;
    for (uint32_t i = 1; out_len != 0; ++i) {
        const size_t take = out_len < h_len ? out_len : h_len;
        // Each block starts from the salt again: the function's output
        // overwrote it.
        if (salt_len != 0) std::memcpy(work, salt, salt_len);
        zm::sha::store_be32(work + salt_len, i);
        size_t in_len = salt_len + kBlockNumberSize;
        for (unsigned int j = 0; j < iterations; ++j) {
            if (!prf->compute(pass, pass_len, work, in_len, work, kWorkSize)) {
                // Leave no partial key behind for a caller that ignores
                // the result.
                std::memset(out_start, 0, out_total);
                return 0;
            }
            in_len = h_len;
            for (size_t k = 0; k < take; ++k) out[k] ^= work[k];
        }
        out += take;
        out_len -= take;
    }
    return 1;
}
