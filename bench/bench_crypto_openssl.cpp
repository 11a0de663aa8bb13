// The OpenSSL side of the crypto benchmark.
#include "bench_crypto_openssl.h"

#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ossl {

namespace {

// Shared by the HMAC and EVP AES functions below, so those need setup() first, must not run after
// teardown(), and cannot run on two threads at once.
HMAC_CTX *hmac_ctx;
EVP_CIPHER_CTX *enc_ctx, *dec_ctx;

// Keeps the compiler from dropping work whose result is never read.
inline void keep(const void *p) { asm volatile("" : : "r"(p) : "memory"); }

// Takes OpenSSL's usual result, nonzero for success, and ends the whole process on zero, so no
// timing is reported for a call that failed.
void check(int ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "OpenSSL: %s failed\n", what);
        std::exit(1);
    }
}

}  // namespace

void setup() {
    hmac_ctx = HMAC_CTX_new();
    enc_ctx = EVP_CIPHER_CTX_new();
    dec_ctx = EVP_CIPHER_CTX_new();
    check(hmac_ctx && enc_ctx && dec_ctx, "context allocation");
    static const uint8_t key[16] = {};
    // Binds AES-128-ECB to the context once, so that evp_aes_encrypt can pass a null cipher and
    // pay only for the key change. The key given here is replaced before any block is processed.
    check(EVP_EncryptInit_ex(enc_ctx, EVP_aes_128_ecb(), nullptr, key, nullptr), "EVP init");
    check(EVP_DecryptInit_ex(dec_ctx, EVP_aes_128_ecb(), nullptr, key, nullptr), "EVP init");
    EVP_CIPHER_CTX_set_padding(enc_ctx, 0);
    // With padding on, EVP_DecryptUpdate would hold back the last full block until a Final call,
    // which evp_aes_decrypt never makes. The setting survives re-keying.
    EVP_CIPHER_CTX_set_padding(dec_ctx, 0);
}

void teardown() {
    HMAC_CTX_free(hmac_ctx);
    EVP_CIPHER_CTX_free(enc_ctx);
    EVP_CIPHER_CTX_free(dec_ctx);
}

// Each pass starts from a fresh context, so its time covers initialisation and final padding as
// well as the message. md needs 20 bytes, and a count of 0 leaves it untouched.
void sha1(const uint8_t *msg, size_t len, uint8_t *md, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        SHA_CTX c;
        SHA1_Init(&c);
        SHA1_Update(&c, msg, len);
        SHA1_Final(md, &c);
        keep(md);
    }
}

void sha256(const uint8_t *msg, size_t len, uint8_t *md, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        SHA256_CTX c;
        SHA256_Init(&c);
        SHA256_Update(&c, msg, len);
        SHA256_Final(md, &c);
        keep(md);
    }
}

// md needs 64 bytes here, against 32 for sha256.
void sha512(const uint8_t *msg, size_t len, uint8_t *md, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        SHA512_CTX c;
        SHA512_Init(&c);
        SHA512_Update(&c, msg, len);
        SHA512_Final(md, &c);
        keep(md);
    }
}

void evp_sha1(const uint8_t *msg, size_t len, uint8_t *md, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        check(EVP_Digest(msg, len, md, nullptr, EVP_sha1(), nullptr), "EVP_Digest");
        keep(md);
    }
}

void evp_sha256(const uint8_t *msg, size_t len, uint8_t *md, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        check(EVP_Digest(msg, len, md, nullptr, EVP_sha256(), nullptr), "EVP_Digest");
        keep(md);
    }
}

void hmac_sha1(const uint8_t *key, size_t key_len, const uint8_t *msg,
               size_t len, uint8_t *md, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        unsigned int md_len = 0;
        // Passing the key again makes OpenSSL redo the key-dependent inner and outer hash states
        // on each pass; a null key would reuse the earlier ones and measure less work.
        HMAC_Init_ex(hmac_ctx, key, static_cast<int>(key_len), EVP_sha1(), nullptr);
        HMAC_Update(hmac_ctx, msg, len);
        HMAC_Final(hmac_ctx, md, &md_len);
        keep(md);
    }
}

void pbkdf2_sha1(const char *pass, const uint8_t *salt, size_t salt_len,
                 unsigned iterations, uint8_t *out, size_t out_len,
                 size_t count) {
    for (size_t i = 0; i < count; ++i) {
        check(PKCS5_PBKDF2_HMAC(pass, static_cast<int>(std::strlen(pass)), salt,
                                static_cast<int>(salt_len), static_cast<int>(iterations),
                                EVP_sha1(), static_cast<int>(out_len), out),
              "PKCS5_PBKDF2_HMAC");
        keep(out);
    }
}

void aes_encrypt(uint8_t *block, const uint8_t *keys, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Steps through the keys and wraps: with 64 keys, i = 65 gives key 1 at offset 16. keys
        // must therefore hold 16 * kAesKeys = 1024 bytes.
        const uint8_t *k = keys + 16 * (i % kAesKeys);
        AES_KEY ks;
        AES_set_encrypt_key(k, 128, &ks);
        // Works in place, so each pass takes the previous output as its input and block ends up
        // changed.
        AES_encrypt(block, block, &ks);
        keep(block);
    }
}

void aes_decrypt(uint8_t *block, const uint8_t *keys, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *k = keys + 16 * (i % kAesKeys);
        AES_KEY ks;
        // Decryption needs its own key schedule; one from AES_set_encrypt_key would not work with
        // AES_decrypt.
        AES_set_decrypt_key(k, 128, &ks);
        AES_decrypt(block, block, &ks);
        keep(block);
    }
}

void evp_aes_encrypt(uint8_t *block, const uint8_t *keys, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *k = keys + 16 * (i % kAesKeys);
        int n = 0;
        // Null cipher and engine keep what setup() chose; only the key is replaced.
        EVP_EncryptInit_ex(enc_ctx, nullptr, nullptr, k, nullptr);
        EVP_EncryptUpdate(enc_ctx, block, &n, block, 16);
        keep(block);
    }
}

void evp_aes_decrypt(uint8_t *block, const uint8_t *keys, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *k = keys + 16 * (i % kAesKeys);
        int n = 0;
        EVP_DecryptInit_ex(dec_ctx, nullptr, nullptr, k, nullptr);
        // One whole block goes in and, with padding off, comes straight out, so no Final call is
        // needed and n is not read.
        EVP_DecryptUpdate(dec_ctx, block, &n, block, 16);
        keep(block);
    }
}

}  // namespace ossl
