// HMAC (RFC 2104) over any of the five hashes.
#include "zemro.h"
#include "zm_wipe.h"

#include <cstring>

namespace {

constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5c;

}  // namespace

// see zemro_crypto.h
int hmacReset(HMACContext *context, SHAversion whichSha,
              const unsigned char *key, int key_len) {
    if (context == nullptr) return shaNull;
    // Sizes first: a caller that ignores the failure still finds a record
    // whose sizes match the number it asked for.
    context->whichSha = whichSha;
    context->hashSize = USHAHashSize(whichSha);
    context->blockSize = USHABlockSize(whichSha);
    const int block_size = context->blockSize;

    // The hashed key and the inner pad are wiped on every way out.
    uint8_t hashed_key[USHAMaxHashSize];
    uint8_t k_ipad[USHA_Max_Message_Block_Size];
    int err = shaSuccess;
    if (key_len > block_size) {
        USHAContext key_ctx;
        err = USHAReset(&key_ctx, whichSha);
        if (err == shaSuccess)
            err = USHAInput(&key_ctx, key, static_cast<unsigned int>(key_len));
        if (err == shaSuccess) err = USHAResult(&key_ctx, hashed_key);
        zm::secure_wipe(&key_ctx, sizeof key_ctx);
        key = hashed_key;
        key_len = context->hashSize;
    }
    if (key_len < 0) key_len = 0;
    if (key == nullptr && key_len > 0) err = shaNull;

    if (err == shaSuccess) {
        for (int i = 0; i < key_len; ++i) {
            k_ipad[i] = key[i] ^ kInnerPad;
            context->k_opad[i] = key[i] ^ kOuterPad;
        }
        for (int i = key_len; i < block_size; ++i) {
            k_ipad[i] = kInnerPad;
            context->k_opad[i] = kOuterPad;
        }
        err = USHAReset(&context->shaContext, whichSha);
        if (err == shaSuccess)
            err = USHAInput(&context->shaContext, k_ipad,
                            static_cast<unsigned int>(block_size));
    }
    zm::secure_wipe(k_ipad, sizeof k_ipad);
    zm::secure_wipe(hashed_key, sizeof hashed_key);
    return err == shaSuccess ? shaSuccess : shaNull;
}

// see zemro_crypto.h
int hmacInput(HMACContext *context, const unsigned char *text, int text_len) {
    if (context == nullptr) return shaNull;
    // A negative length would turn into a count of four billion bytes.
    if (text_len < 0) return shaBadParam;
    return USHAInput(&context->shaContext, text,
                     static_cast<unsigned int>(text_len));
}

// see zemro_crypto.h
int hmacFinalBits(HMACContext *context, uint8_t bits, unsigned int bit_count) {
    if (context == nullptr) return shaNull;
    return USHAFinalBits(&context->shaContext, bits, bit_count);
}

// see zemro_crypto.h
int hmacResult(HMACContext *context, uint8_t digest[USHAMaxHashSize]) {
    if (context == nullptr) return shaNull;
    // The inner hash passes through the caller's buffer on its way into
    // the outer hash, so no second digest buffer is needed.
    USHAContext *sha = &context->shaContext;
    bool ok = USHAResult(sha, digest) == shaSuccess &&
              USHAReset(sha, static_cast<SHAversion>(context->whichSha)) == shaSuccess &&
              USHAInput(sha, context->k_opad,
                        static_cast<unsigned int>(context->blockSize)) == shaSuccess &&
              USHAInput(sha, digest,
                        static_cast<unsigned int>(context->hashSize)) == shaSuccess &&
              USHAResult(sha, digest) == shaSuccess;
    return ok ? shaSuccess : shaNull;
}

// see zemro_crypto.h
int hmac(SHAversion whichSha, const unsigned char *text, int text_len,
         const unsigned char *key, int key_len,
         uint8_t digest[USHAMaxHashSize]) {
    if (text_len < 0) return shaNull;
    HMACContext context;
    bool ok = hmacReset(&context, whichSha, key, key_len) == shaSuccess &&
              USHAInput(&context.shaContext, text,
                        static_cast<unsigned int>(text_len)) == shaSuccess &&
              hmacResult(&context, digest) == shaSuccess;
    zm::secure_wipe(&context, sizeof context);  // the pads and the MAC's state
    return ok ? shaSuccess : shaNull;
}
