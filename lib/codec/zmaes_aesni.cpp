// AES-128 with the AES instructions. The key schedule comes from
// AESKEYGENASSIST one round key at a time, so nothing outlives the call:
// encryption consumes each round key as soon as it is made; decryption
// needs them in reverse and keeps all eleven in registers until the block
// is done. Compiled for these functions alone, so the library still runs on
// any x86-64; the registry calls them only where the CPU has the extension.
#include "aes_impl.h"

#ifdef ZM_AES_HAVE_AESNI

#include <immintrin.h>

#define ZM_AESNI __attribute__((target("aes,sse2"), always_inline)) inline

namespace zm::aes {

namespace {

// Round key k from round key k-1: SubWord(RotWord(word 3)) ^ Rcon, then each
// word XORed with all the words before it.
template <int Rcon>
ZM_AESNI __m128i next_round_key(__m128i k) {
    __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, Rcon), 0xff);
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 8));
    return _mm_xor_si128(k, t);
}

}  // namespace

__attribute__((target("aes,sse2"))) void encrypt_aesni(uint8_t *block, const uint8_t *key) {
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block)), k);
    k = next_round_key<0x01>(k); s = _mm_aesenc_si128(s, k);
    k = next_round_key<0x02>(k); s = _mm_aesenc_si128(s, k);
    k = next_round_key<0x04>(k); s = _mm_aesenc_si128(s, k);
    k = next_round_key<0x08>(k); s = _mm_aesenc_si128(s, k);
    k = next_round_key<0x10>(k); s = _mm_aesenc_si128(s, k);
    k = next_round_key<0x20>(k); s = _mm_aesenc_si128(s, k);
    k = next_round_key<0x40>(k); s = _mm_aesenc_si128(s, k);
    k = next_round_key<0x80>(k); s = _mm_aesenc_si128(s, k);
    k = next_round_key<0x1b>(k); s = _mm_aesenc_si128(s, k);
    k = next_round_key<0x36>(k); s = _mm_aesenclast_si128(s, k);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block), s);
}

// The inverse cipher with the round keys of rounds 1..9 passed through
// InvMixColumns (AESIMC), which is what AESDEC expects; the result is the
// same as the inverse cipher of FIPS-197.
__attribute__((target("aes,sse2"))) void decrypt_aesni(uint8_t *block, const uint8_t *key) {
    const __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    const __m128i k1 = next_round_key<0x01>(k0);
    const __m128i k2 = next_round_key<0x02>(k1);
    const __m128i k3 = next_round_key<0x04>(k2);
    const __m128i k4 = next_round_key<0x08>(k3);
    const __m128i k5 = next_round_key<0x10>(k4);
    const __m128i k6 = next_round_key<0x20>(k5);
    const __m128i k7 = next_round_key<0x40>(k6);
    const __m128i k8 = next_round_key<0x80>(k7);
    const __m128i k9 = next_round_key<0x1b>(k8);
    const __m128i k10 = next_round_key<0x36>(k9);
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block)), k10);
    s = _mm_aesdec_si128(s, _mm_aesimc_si128(k9));
    s = _mm_aesdec_si128(s, _mm_aesimc_si128(k8));
    s = _mm_aesdec_si128(s, _mm_aesimc_si128(k7));
    s = _mm_aesdec_si128(s, _mm_aesimc_si128(k6));
    s = _mm_aesdec_si128(s, _mm_aesimc_si128(k5));
    s = _mm_aesdec_si128(s, _mm_aesimc_si128(k4));
    s = _mm_aesdec_si128(s, _mm_aesimc_si128(k3));
    s = _mm_aesdec_si128(s, _mm_aesimc_si128(k2));
    s = _mm_aesdec_si128(s, _mm_aesimc_si128(k1));
    s = _mm_aesdeclast_si128(s, k0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block), s);
}

}  // namespace zm::aes

#endif  // ZM_AES_HAVE_AESNI
