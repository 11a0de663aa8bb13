// The keyslot passphrase's derivation (derive.h), over the library's public
// SHA-256, HMAC and PBKDF2. Nothing here branches on the answer, the PIN or
// what is derived from them, and each buffer of them is wiped on the way out.
#include "derive.h"

#include "zemro.h"

#include <cstring>

namespace zm::luks {
namespace {

constexpr size_t kPinHashSize = 32;
// Far above any PIN typed; keeps the length within SHA256Input's count.
constexpr size_t kMaxPinSize = 4096;
// hex(answer), hex(SHA-256(pin)) and a NUL.
constexpr size_t kInputSize = 2 * kAnswerSize + 2 * kPinHashSize + 1;

// The PRF for zm_pbkdf2 over the record's hash; hmac reads its text before
// it writes the digest, as zm_pbkdf2 needs.
template <SHAversion Hash>
int hmac_prf(const uint8_t *key, size_t key_len, const uint8_t *in, size_t in_len, uint8_t *out,
             size_t out_cap) {
    if (out_cap < USHAMaxHashSize || key_len > kInputSize || in_len > 512) return 0;
    return hmac(Hash, in, int(in_len), key, int(key_len), out) == 0;
}

zm_prf_desc prf_of(SHAversion hash) {
    switch (hash) {
    case SHA256: return {32, hmac_prf<SHA256>};
    default: return {0, nullptr};
    }
}

}  // namespace

bool derive_passphrase(const TokenRecord &record, const uint8_t (&answer)[kAnswerSize],
                       const char *pin, size_t pin_size, char (&out)[kPassphraseSize + 1]) {
    char input[kInputSize] = {};
    uint8_t pin_hash[kPinHashSize] = {};
    uint8_t derived[kDerivedSize] = {};
    SHA256Context sha;
    std::memset(&sha, 0, sizeof sha);

    zemro_hex_encode(input, answer, kAnswerSize);
    bool ok = true;
    if (record.pin) {
        ok = pin_size <= kMaxPinSize && SHA256Reset(&sha) == shaSuccess &&
             (pin_size == 0 || SHA256Input(&sha, reinterpret_cast<const uint8_t *>(pin),
                                           unsigned(pin_size)) == shaSuccess) &&
             SHA256Result(&sha, pin_hash) == shaSuccess;
        zemro_hex_encode(input + 2 * kAnswerSize, pin_hash, kPinHashSize);
    }
    const zm_prf_desc prf = prf_of(record.kdf->hash);
    ok = ok && prf.compute != nullptr &&
         zm_pbkdf2(input, record.salt.data(), record.salt_size, record.iterations, derived,
                   sizeof derived, &prf) == 1;
    zemro_hex_encode(out, derived, sizeof derived);

    explicit_bzero(input, sizeof input);
    explicit_bzero(pin_hash, sizeof pin_hash);
    explicit_bzero(derived, sizeof derived);
    explicit_bzero(&sha, sizeof sha);
    if (!ok) explicit_bzero(out, sizeof out);
    return ok;
}

}  // namespace zm::luks
