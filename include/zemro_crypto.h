/**
 * @file zemro_crypto.h
 * zemro_crypto.h: AES-128 and the token codec, the SHA family with HMAC,
 * HMAC-SHA1 and PBKDF2. Included by zemro.h; not meant to be included alone.
 *
 * Everything here is re-entrant, allocates nothing and never touches
 * zm_errno. All state lives in records and buffers the caller owns.
 */
#ifndef ZEMRO_CRYPTO_H
#define ZEMRO_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* AES-128 and the token codec                                         */
/* ------------------------------------------------------------------ */

/** @{ */
/** Enciphers (decrypts) one 16-byte block in place with AES-128 under the
 * 16-byte key, which is only read. Byte i of the block is row i % 4,
 * column i / 4 of the cipher state. Every call derives its round keys from
 * the key afresh and keeps nothing between calls; what it derived on its
 * stack is wiped before it returns. Timing does not depend on key or data:
 * on CPUs with the AES instructions they do the work; elsewhere (and in a
 * build with only the portable paths) a bitsliced form runs, with no table
 * lookup and no branch that depends on a secret. */
ZM_API void zemro_aes_encrypt(uint8_t *block, const uint8_t *key);
ZM_API void zemro_aes_decrypt(uint8_t *block, const uint8_t *key);
/** @} */

/** Enciphers the 16-byte token block in place (it stays enciphered) and
 * writes it as 32 modhex characters and a NUL into text (33 bytes). */
ZM_API void zemro_generate(uint8_t *block, const uint8_t *key, char *text);

/** Decodes modhex token text into the 16-byte block (zero-filled first; a
 * short text leaves trailing zeros, a long one is cut, foreign characters
 * count as 0, an odd length is right-aligned) and deciphers it. Nothing is
 * validated: a wrong key or bad text gives 16 unrelated bytes. Only the
 * text's length (up to its NUL) may show in the timing. */
ZM_API void zemro_parse(const char *text, const uint8_t *key, uint8_t *block);

/* ------------------------------------------------------------------ */
/* SHA family and HMAC, with the names of the RFC 4634 interface       */
/* ------------------------------------------------------------------ */

/** Result codes of every digest operation. */
enum {
    shaSuccess = 0,  /**< success */
    shaNull,         /**< a required pointer is null; hmacReset, hmacResult
                        and hmac report every failure as this value */
    shaInputTooLong, /**< the message outgrew the bit counter */
    shaStateError,   /**< input after the digest was computed, or final bits
                        with a count of 8 or more */
    shaBadParam      /**< algorithm number outside SHA1..SHA512 */
};

/** @{ */
/** Algorithm numbers. Out-of-range numbers are legal arguments (they give
 * shaBadParam or the SHA-512 sizes), so C++ sees the type as a plain int
 * wide enough for any of them. */
#ifdef __cplusplus
enum SHAversion : int {
#else
enum SHAversion {
#endif
    SHA1, SHA224, SHA256, SHA384, SHA512
};
typedef enum SHAversion SHAversion;
/** @} */

/** Block and digest sizes of each algorithm: bytes, and bits where named. */
enum {
    SHA1_Message_Block_Size = 64, SHA224_Message_Block_Size = 64,
    SHA256_Message_Block_Size = 64, SHA384_Message_Block_Size = 128,
    SHA512_Message_Block_Size = 128,
    USHA_Max_Message_Block_Size = SHA512_Message_Block_Size,

    SHA1HashSize = 20, SHA224HashSize = 28, SHA256HashSize = 32,
    SHA384HashSize = 48, SHA512HashSize = 64,
    USHAMaxHashSize = SHA512HashSize,

    SHA1HashSizeBits = 160, SHA224HashSizeBits = 224,
    SHA256HashSizeBits = 256, SHA384HashSizeBits = 384,
    SHA512HashSizeBits = 512, USHAMaxHashSizeBits = SHA512HashSizeBits
};

/** @{ */
/** Engine records. Length_Low/Length_High count message bits (64 bits in
 * all for SHA-1 and SHA-224/256, 128 for SHA-384/512); Computed is set once
 * the digest is final; Corrupted holds the code that poisoned the record. */
typedef struct SHA1Context {
    uint32_t Intermediate_Hash[SHA1HashSize / 4]; /**< the hash value so far */
    uint32_t Length_Low; /**< message bits, low word */
    uint32_t Length_High; /**< message bits, high word */
    int_least16_t Message_Block_Index; /**< bytes waiting in Message_Block */
    uint8_t Message_Block[SHA1_Message_Block_Size]; /**< the block being filled */
    int Computed; /**< set once the digest is final */
    int Corrupted; /**< the code that poisoned the record, or 0 */
} SHA1Context;

/** The record of SHA-224 and SHA-256, as SHA1Context. */
typedef struct SHA256Context {
    uint32_t Intermediate_Hash[SHA256HashSize / 4]; /**< the hash value so far */
    uint32_t Length_Low; /**< message bits, low word */
    uint32_t Length_High; /**< message bits, high word */
    int_least16_t Message_Block_Index; /**< bytes waiting in Message_Block */
    uint8_t Message_Block[SHA256_Message_Block_Size]; /**< the block being filled */
    int Computed; /**< set once the digest is final */
    int Corrupted; /**< the code that poisoned the record, or 0 */
} SHA256Context;

/** The record of SHA-384 and SHA-512, as SHA1Context. */
typedef struct SHA512Context {
    uint64_t Intermediate_Hash[SHA512HashSize / 8]; /**< the hash value so far */
    uint64_t Length_Low; /**< message bits, low word */
    uint64_t Length_High; /**< message bits, high word */
    int_least16_t Message_Block_Index; /**< bytes waiting in Message_Block */
    uint8_t Message_Block[SHA512_Message_Block_Size]; /**< the block being filled */
    int Computed; /**< set once the digest is final */
    int Corrupted; /**< the code that poisoned the record, or 0 */
} SHA512Context;

typedef struct SHA256Context SHA224Context;
typedef struct SHA512Context SHA384Context;
/** @} */

/** One record for any algorithm; whichSha keeps the number given to the
 * last USHAReset, even an invalid one. */
typedef struct USHAContext {
    int whichSha; /**< the number given to the last USHAReset */
    union {
        SHA1Context sha1Context;
        SHA224Context sha224Context;
        SHA256Context sha256Context;
        SHA384Context sha384Context;
        SHA512Context sha512Context;
    } ctx;        /**< the record of the algorithm whichSha names */
} USHAContext;

/** HMAC record: its only state is that of shaContext, which runs the inner
 * and then the outer hash. k_opad is the key, zero-padded to blockSize,
 * XOR 0x5c. */
typedef struct HMACContext {
    int whichSha;           /**< the algorithm */
    int hashSize;           /**< its digest size in bytes */
    int blockSize;          /**< its block size in bytes */
    USHAContext shaContext; /**< the inner, then the outer hash */
    uint8_t k_opad[USHA_Max_Message_Block_Size]; /**< key XOR 0x5c */
} HMACContext;

/** @{ */
/** Engine operations. Lifecycle of a record: Reset, Input any number of
 * times, FinalBits at most once for a trailing partial byte (its bit count
 * 1..7 high bits of bits), Result (repeatable, same digest each time).
 *  - Input with count 0 and FinalBits with count 0 succeed at once, even on
 *    a null record.
 *  - Input or FinalBits after the digest is computed, or FinalBits with a
 *    count of 8 or more, gives shaStateError and poisons the record; a
 *    poisoned record returns its code from every call until Reset.
 *  - Outgrowing the bit counter gives shaInputTooLong and poisons it too.
 *  - Result writes the digest (its size in bytes) or, on a poisoned
 *    record, nothing. */
ZM_API int SHA1Reset(SHA1Context *context);
ZM_API int SHA1Input(SHA1Context *context, const uint8_t *bytes,
                     unsigned int bytecount);
ZM_API int SHA1FinalBits(SHA1Context *context, uint8_t bits,
                         unsigned int bit_count);
ZM_API int SHA1Result(SHA1Context *context,
                      uint8_t Message_Digest[SHA1HashSize]);

ZM_API int SHA224Reset(SHA224Context *context);
ZM_API int SHA224Input(SHA224Context *context, const uint8_t *bytes,
                       unsigned int bytecount);
ZM_API int SHA224FinalBits(SHA224Context *context, uint8_t bits,
                           unsigned int bit_count);
ZM_API int SHA224Result(SHA224Context *context,
                        uint8_t Message_Digest[SHA224HashSize]);

ZM_API int SHA256Reset(SHA256Context *context);
ZM_API int SHA256Input(SHA256Context *context, const uint8_t *bytes,
                       unsigned int bytecount);
ZM_API int SHA256FinalBits(SHA256Context *context, uint8_t bits,
                           unsigned int bit_count);
ZM_API int SHA256Result(SHA256Context *context,
                        uint8_t Message_Digest[SHA256HashSize]);

ZM_API int SHA384Reset(SHA384Context *context);
ZM_API int SHA384Input(SHA384Context *context, const uint8_t *bytes,
                       unsigned int bytecount);
ZM_API int SHA384FinalBits(SHA384Context *context, uint8_t bits,
                           unsigned int bit_count);
ZM_API int SHA384Result(SHA384Context *context,
                        uint8_t Message_Digest[SHA384HashSize]);

ZM_API int SHA512Reset(SHA512Context *context);
ZM_API int SHA512Input(SHA512Context *context, const uint8_t *bytes,
                       unsigned int bytecount);
ZM_API int SHA512FinalBits(SHA512Context *context, uint8_t bits,
                           unsigned int bit_count);
ZM_API int SHA512Result(SHA512Context *context,
                        uint8_t Message_Digest[SHA512HashSize]);
/** @} */

/** @{ */
/** Unified operations. USHAReset stores whichSha before checking it; on a
 * record with an invalid number every later operation gives shaBadParam.
 * Otherwise the engine's code is passed through unchanged. */
ZM_API int USHAReset(USHAContext *context, SHAversion whichSha);
ZM_API int USHAInput(USHAContext *context, const uint8_t *bytes,
                     unsigned int bytecount);
ZM_API int USHAFinalBits(USHAContext *context, uint8_t bits,
                         unsigned int bit_count);
ZM_API int USHAResult(USHAContext *context,
                      uint8_t Message_Digest[USHAMaxHashSize]);
/** @} */

/** @{ */
/** Block and digest sizes; any number outside SHA1..SHA384 gets those of
 * SHA-512, never an error. */
ZM_API int USHABlockSize(SHAversion whichSha);
ZM_API int USHAHashSize(SHAversion whichSha);
ZM_API int USHAHashSizeBits(SHAversion whichSha);
/** @} */

/** @{ */
/** HMAC (RFC 2104). Order: hmacReset, hmacInput any number of times,
 * hmacFinalBits at most once, hmacResult once; a new MAC needs hmacReset.
 *  - hmacReset: 0, or 1 for any failure (null record, invalid number, a
 *    null key with a length above 0). A key longer than the block is
 *    hashed first; a negative key length counts as an empty key.
 *  - hmacInput / hmacFinalBits: the code of the hash, shaNull for a null
 *    record; hmacInput gives shaBadParam for a negative length.
 *  - hmacResult: 0, or 1 for any failure. Repeating it right away is not
 *    refused but yields the outer hash over the first MAC, not the MAC.
 *  - hmac: the whole sequence on a record of its own; 0 or 1. The text is
 *    read in full before digest is written, so they may share a buffer.
 * digest receives USHAHashSize(whichSha) bytes. */
ZM_API int hmacReset(HMACContext *context, SHAversion whichSha,
                     const unsigned char *key, int key_len);
ZM_API int hmacInput(HMACContext *context, const unsigned char *text,
                     int text_len);
ZM_API int hmacFinalBits(HMACContext *context, uint8_t bits,
                         unsigned int bit_count);
ZM_API int hmacResult(HMACContext *context,
                      uint8_t digest[USHAMaxHashSize]);
ZM_API int hmac(SHAversion whichSha, const unsigned char *text, int text_len,
                const unsigned char *key, int key_len,
                uint8_t digest[USHAMaxHashSize]);
/** @} */

/* ------------------------------------------------------------------ */
/* HMAC-SHA1 and PBKDF2                                                */
/* ------------------------------------------------------------------ */

/** A pseudo-random function for zm_pbkdf2. compute(key, key_len, in,
 * in_len, out, out_cap) writes out_size bytes to the start of out and
 * returns non-zero on success, 0 on failure. It must read all of its input
 * before writing output: zm_pbkdf2 passes one buffer as both. */
typedef struct zm_prf_desc {
    size_t out_size; /**< bytes the function writes: 1..256 */
    int (*compute)(const uint8_t *key, size_t key_len, const uint8_t *in,
                   size_t in_len, uint8_t *out, size_t out_cap); /**< the function */
} zm_prf_desc;

/** HMAC-SHA1 of text under key into the first 20 bytes of out; 1 on
 * success. 0, with nothing written, when out_cap is below 20 or a length
 * exceeds INT_MAX. text and out may be the same buffer. Fits
 * zm_prf_desc with out_size 20. */
ZM_API int zm_hmac_sha1(const uint8_t *key, size_t key_len,
                        const uint8_t *text, size_t text_len, uint8_t *out,
                        size_t out_cap);

/** PBKDF2 (RFC 8018 section 5.2) of the NUL-terminated passphrase and the
 * salt, with iterations rounds of prf, into out_len bytes of out.
 * 1 on success, including out_len 0 (nothing written). 0 with out all
 * zero when iterations is 0 (no key is derived from no rounds) or when the
 * function fails (no partial key is left behind). 0 with
 * nothing written for inputs beyond its working buffer: prf or its
 * function null, out_size outside 1..256, salt_len above 252, or out_len
 * above (2^32 - 1) * out_size. The function is called with the passphrase
 * as key and an output capacity of 256 every time. */
ZM_API int zm_pbkdf2(const char *passphrase, const uint8_t *salt,
                     size_t salt_len, unsigned int iterations, uint8_t *out,
                     size_t out_len, const zm_prf_desc *prf);

#ifdef __cplusplus
}
#endif

#endif /* ZEMRO_CRYPTO_H */
