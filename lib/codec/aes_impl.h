// aes_impl.h: the AES-128 implementations inside the library and the
// registry that picks one for zemro_aes_encrypt / zemro_aes_decrypt.
// Internal to the library and its tests.
#ifndef ZM_AES_IMPL_H
#define ZM_AES_IMPL_H

#include "zm_cpu.h"

#include <cstdint>

namespace zm::aes {

// One block in place under a 16-byte key, like zemro_aes_*: every call
// derives its round keys from the key and keeps nothing afterwards.
using block_fn = void (*)(uint8_t *block, const uint8_t *key);

// Paths, fastest first: "aesni" where built and usable, then "bitsliced",
// the constant-time portable path, always last.
dispatch::Choice<block_fn> &encrypt_choice();
dispatch::Choice<block_fn> &decrypt_choice();

void encrypt_bitsliced(uint8_t *block, const uint8_t *key);
void decrypt_bitsliced(uint8_t *block, const uint8_t *key);

// The AES instructions exist only on x86-64; a portable build leaves them out.
#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)
#define ZM_AES_HAVE_AESNI 1
void encrypt_aesni(uint8_t *block, const uint8_t *key);
void decrypt_aesni(uint8_t *block, const uint8_t *key);
#endif

}  // namespace zm::aes

#endif  // ZM_AES_IMPL_H
