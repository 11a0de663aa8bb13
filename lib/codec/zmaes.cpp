// AES-128 (FIPS-197): the public block functions, dispatched to the fastest
// implementation this CPU runs.
#include "aes_impl.h"
#include "zemro.h"

#include <array>

namespace zm::aes {

namespace {

#ifdef ZM_AES_HAVE_AESNI
// Gates both instruction paths: on a CPU without the extension, their first AES opcode would raise
// an illegal-instruction fault.
bool has_aesni() { return cpu::features().aesni; }
#endif

// Order is preference, so the entry usable on every CPU must stay last; without the AES-NI macro
// it is the sole element.
constexpr std::array encrypt_impls = {
#ifdef ZM_AES_HAVE_AESNI
    dispatch::Impl<block_fn>{"aesni", has_aesni, encrypt_aesni},
#endif
    dispatch::Impl<block_fn>{"bitsliced", dispatch::always, encrypt_bitsliced},
};

constexpr std::array decrypt_impls = {
#ifdef ZM_AES_HAVE_AESNI
    dispatch::Impl<block_fn>{"aesni", has_aesni, decrypt_aesni},
#endif
    dispatch::Impl<block_fn>{"bitsliced", dispatch::always, decrypt_bitsliced},
};

// constinit forces compile-time initialization, so a static constructor in another source file can
// already encrypt or decrypt.
constinit dispatch::Choice<block_fn> encrypt_chosen{encrypt_impls};
constinit dispatch::Choice<block_fn> decrypt_chosen{decrypt_impls};

}  // namespace

// Returns a reference, so callers reach the same object zemro_aes_encrypt uses.
dispatch::Choice<block_fn> &encrypt_choice() { return encrypt_chosen; }
dispatch::Choice<block_fn> &decrypt_choice() { return decrypt_chosen; }

}  // namespace zm::aes

// see zemro_crypto.h
void zemro_aes_encrypt(uint8_t *block, const uint8_t *key) {
    zm::aes::encrypt_choice().get()(block, key);
}

// see zemro_crypto.h
void zemro_aes_decrypt(uint8_t *block, const uint8_t *key) {
    zm::aes::decrypt_choice().get()(block, key);
}
