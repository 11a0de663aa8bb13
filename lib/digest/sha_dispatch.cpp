// The registries of the SHA block compressions: fastest first, the
// portable path last, each hardware path behind the CPU bits it needs.
#include "sha_private.h"

namespace zm::sha {

namespace {

using dispatch::Choice;
using dispatch::Impl;

constexpr Impl<compress32_fn> kSha1[] = {
    {"portable", dispatch::always, sha1_compress_portable},
};

constexpr Impl<compress32_fn> kSha256[] = {
    {"portable", dispatch::always, sha256_compress_portable},
};

constexpr Impl<compress64_fn> kSha512[] = {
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
