// SHA-512 (and SHA-384) on x86-64 without SHA-512 instructions: the
// portable rounds with BMI2's rotations, which leave their source intact.
// The registry calls it only on a CPU that announces BMI2.
//
// A message schedule in vector registers (two words a step, one block
// ahead of the rounds) measured slower here than the scalar schedule
// interleaved with the rounds, so it was not kept.
#include "sha2_rounds.h"
#include "sha_private.h"

#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)

#include <utility>

namespace zm::sha {

namespace {

// With a rotation that keeps its source, the three rotations of Sigma0 and
// Sigma1 can run side by side: two steps deep instead of the five of the
// nested form, and both lie on the chain from one round to the next.
struct Flat : Rounds512 {
    static constexpr uint64_t Sigma0(uint64_t x) {
        return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39);
    }
    static constexpr uint64_t Sigma1(uint64_t x) {
        return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41);
    }
};

}  // namespace

__attribute__((target("bmi2"))) void sha512_compress_bmi2(uint64_t *hash, const uint8_t *blocks,
                                                          size_t count) {
    for (; count != 0; --count, blocks += 128) {
        uint64_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be64(blocks + 8 * i);
        sha2::all_rounds<Flat>(hash, w, std::make_integer_sequence<int, 10>{});
    }
}

}  // namespace zm::sha

#endif
