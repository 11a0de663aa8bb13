// Token codec: a 16-byte token block, AES-128 enciphered, as modhex text.
// Both directions work in the caller's block alone and leave the secrets to
// the constant-time cipher and modhex codec: no copy of a block or the key
// is made here, so there is nothing of this file's own to wipe.
#include "zemro.h"

#include <cstring>

namespace {

constexpr size_t kTokenBlockSize = 16;

}  // namespace

// see zemro_crypto.h
void zemro_generate(uint8_t *block, const uint8_t *key, char *text) {
    zemro_aes_encrypt(block, key);
    zemro_modhex_encode(text, block, kTokenBlockSize);
}

// see zemro_crypto.h
void zemro_parse(const char *text, const uint8_t *key, uint8_t *block) {
    std::memset(block, 0, kTokenBlockSize);
    zemro_modhex_decode(block, text, kTokenBlockSize);
    zemro_aes_decrypt(block, key);
}
