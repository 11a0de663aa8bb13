// The registries of the SHA block compressions: fastest first, the
// portable path last, each hardware path behind the CPU bits it needs.
#include "sha_private.h"

namespace zm::sha {

namespace {

using dispatch::Choice;
using dispatch::Impl;

#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)
bool has_shani() {
    const cpu::Features &f = cpu::features();
    return f.sha && f.sse41;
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
    {"portable", dispatch::always, sha1_compress_portable},
};

constexpr Impl<compress32_fn> kSha256[] = {
#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)
    {"shani", has_shani, sha256_compress_shani},
#endif
    {"portable", dispatch::always, sha256_compress_portable},
};

constexpr Impl<compress64_fn> kSha512[] = {
#if defined(__x86_64__) && !defined(ZM_CRYPTO_PORTABLE)
    {"avx2", has_avx2_bmi2, sha512_compress_avx2},
#endif
    {"portable", dispatch::always, sha512_compress_portable},
};

constinit Choice<compress32_fn> sha1_impl{kSha1};
constinit Choice<compress32_fn> sha256_impl{kSha256};
constinit Choice<compress64_fn> sha512_impl{kSha512};

}  // namespace

Choice<compress32_fn> &sha1_choice() { return sha1_impl; }
Choice<compress32_fn> &sha256_choice() { return sha256_impl; }
Choice<compress64_fn> &sha512_choice() { return sha512_impl; }

}  // namespace zm::sha
