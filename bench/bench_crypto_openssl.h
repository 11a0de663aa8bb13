// The OpenSSL side of the crypto benchmark, behind names that clash with
// nothing in zemro.h. Each function runs its operation `count` times.
#ifndef ZM_BENCH_CRYPTO_OPENSSL_H
#define ZM_BENCH_CRYPTO_OPENSSL_H

#include <cstddef>
#include <cstdint>

namespace ossl {

void setup();
void teardown();

// Digests of len bytes at msg, count times; the last digest goes to md.
void sha1(const uint8_t *msg, size_t len, uint8_t *md, size_t count);
void sha256(const uint8_t *msg, size_t len, uint8_t *md, size_t count);
void sha512(const uint8_t *msg, size_t len, uint8_t *md, size_t count);

// The same through EVP_Digest, which fetches the algorithm on every call:
// what a caller of OpenSSL's one-shot interface pays for a short message.
void evp_sha1(const uint8_t *msg, size_t len, uint8_t *md, size_t count);
void evp_sha256(const uint8_t *msg, size_t len, uint8_t *md, size_t count);

// HMAC-SHA1 through one reused HMAC_CTX, keyed anew on every call.
void hmac_sha1(const uint8_t *key, size_t key_len, const uint8_t *msg,
               size_t len, uint8_t *md, size_t count);

// PKCS5_PBKDF2_HMAC with SHA-1.
void pbkdf2_sha1(const char *pass, const uint8_t *salt, size_t salt_len,
                 unsigned iterations, uint8_t *out, size_t out_len,
                 size_t count);

// One block, a fresh key each call: the calls take the kAesKeys keys of
// keys (16 bytes each) in turn, written before the loop starts, as a
// server's keys are (a key byte stored just before each call would stall
// its load and measure the store instead). AES_set_*_key with AES_*crypt,
// or an EVP context re-keyed each call.
inline constexpr size_t kAesKeys = 64;
void aes_encrypt(uint8_t *block, const uint8_t *keys, size_t count);
void aes_decrypt(uint8_t *block, const uint8_t *keys, size_t count);
void evp_aes_encrypt(uint8_t *block, const uint8_t *keys, size_t count);
void evp_aes_decrypt(uint8_t *block, const uint8_t *keys, size_t count);

}  // namespace ossl

#endif  // ZM_BENCH_CRYPTO_OPENSSL_H
