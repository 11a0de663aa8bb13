// The registries of the SHA block compressions: fastest first, the
// portable path last, each hardware path behind the CPU bits it needs.
#include "sha_private.h"
#include "zm_wipe.h"

namespace zm::sha {

namespace {

using dispatch::Choice;
using dispatch::Impl;

// The portable and AVX2 compressions keep more working variables than
// there are registers, and spill them, the chaining value among them, to
// slots of the frame that no name reaches: after HMAC's pad blocks that
// value stands for the key. A frame at least as deep, made by the next call
// at the same level, covers those slots; the deepest frame, the AVX2 path's,
// is about 1 KiB.
constexpr size_t kCompressFrameBound = 2048;

__attribute__((noinline)) void wipe_frame_below() {
    unsigned char frame[kCompressFrameBound];
    secure_wipe(frame, sizeof frame);
}

template <auto compress, class Word>
void then_wiped(Word *hash, const uint8_t *blocks, size_t count) {
    compress(hash, blocks, count);
    wipe_frame_below();
}

#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)
// The SHA-extension paths also shuffle bytes with SSSE3 (pshufb, palignr).
bool has_shani() {
    const cpu::Features &f = cpu::features();
    return f.sha && f.ssse3 && f.sse41;
}
bool has_avx2_bmi2() {
    const cpu::Features &f = cpu::features();
    return f.avx2 && f.bmi2;
}
#endif

constexpr Impl<compress32_fn> kSha1[] = {
#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)
    {"shani", has_shani, sha1_compress_shani},
#endif
    {"portable", dispatch::always, then_wiped<sha1_compress_portable, uint32_t>},
};

constexpr Impl<compress32_fn> kSha256[] = {
#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)
    {"shani", has_shani, sha256_compress_shani},
#endif
    {"portable", dispatch::always, then_wiped<sha256_compress_portable, uint32_t>},
};

constexpr Impl<compress64_fn> kSha512[] = {
#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)
    {"avx2", has_avx2_bmi2, then_wiped<sha512_compress_avx2, uint64_t>},
#endif
    {"portable", dispatch::always, then_wiped<sha512_compress_portable, uint64_t>},
};

constinit Choice<compress32_fn> sha1_impl{kSha1};
constinit Choice<compress32_fn> sha256_impl{kSha256};
constinit Choice<compress64_fn> sha512_impl{kSha512};

}  // namespace

Choice<compress32_fn> &sha1_choice() { return sha1_impl; }
Choice<compress32_fn> &sha256_choice() { return sha256_impl; }
Choice<compress64_fn> &sha512_choice() { return sha512_impl; }

}  // namespace zm::sha
