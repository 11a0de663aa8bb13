// The hash a login record keeps of the token's answer (login_hash.h), over
// the library's public HMAC-SHA256 and PBKDF2, and the fresh challenge and
// salt of a new or rolled record. Nothing here branches on the answer or
// on what is derived from it, and each buffer of them is wiped on the way
// out.
#include "login_hash.h"

#include "zemro.h"
#include "zemro_crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace zm::login {
namespace {

constexpr size_t kHexSize = 2 * kAnswerSize + 1;

// The PRF for zm_pbkdf2: HMAC-SHA256 keyed by the answer's hex; hmac reads
// its text before it writes the digest, as zm_pbkdf2 needs. The bounds are
// the inputs zm_pbkdf2 gives for the salts a record may hold.
int hmac_sha256_prf(const uint8_t *key, size_t key_len, const uint8_t *in, size_t in_len,
                    uint8_t *out, size_t out_cap) {
    if (out_cap < USHAMaxHashSize || key_len > kHexSize || in_len > kMaxSaltSize + 4) return 0;
    return hmac(SHA256, in, int(in_len), key, int(key_len), out) == 0;
}

constexpr zm_prf_desc kPrf = {kHashSize, hmac_sha256_prf};

bool fill_random(uint8_t *out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) done += size_t(n);
    }
    return true;
}

}  // namespace

bool hash_answer(const uint8_t (&answer)[kAnswerSize], const uint8_t *salt, size_t salt_size,
                 uint32_t iterations, uint8_t (&out)[kHashSize]) {
    if (salt == nullptr || salt_size == 0 || salt_size > kMaxSaltSize || iterations == 0) {
        explicit_bzero(out, sizeof out);
        return false;
    }
    char hex[kHexSize] = {};
    zemro_hex_encode(hex, answer, kAnswerSize);
    const bool ok = zm_pbkdf2(hex, salt, salt_size, iterations, out, sizeof out, &kPrf) == 1;
    explicit_bzero(hex, sizeof hex);
    if (!ok) explicit_bzero(out, sizeof out);
    return ok;
}

bool answer_matches(const LoginRecord &record, const uint8_t (&answer)[kAnswerSize]) {
    uint8_t computed[kHashSize] = {};
    const bool ok =
        hash_answer(answer, record.salt.data(), record.salt_size, record.iterations, computed);
    // Every byte is compared, wherever the first difference lies.
    unsigned int difference = 0;
    for (size_t i = 0; i < kHashSize; ++i) difference |= unsigned(computed[i] ^ record.hash[i]);
    explicit_bzero(computed, sizeof computed);
    return ok & (difference == 0);
}

bool draw_challenge(LoginRecord &record) {
    record.challenge = {};
    record.salt = {};
    record.hash = {};
    record.challenge_size = kEnrolChallengeSize;
    record.salt_size = kEnrolSaltSize;
    record.iterations = kEnrolIterations;
    if (!fill_random(record.challenge.data(), kEnrolChallengeSize) ||
        !fill_random(record.salt.data(), kEnrolSaltSize)) {
        return false;
    }
    // The challenge is no secret (the record shows it); its last byte is
    // drawn again while zero, since the token would not see it.
    while (record.challenge[kEnrolChallengeSize - 1] == 0) {
        if (!fill_random(&record.challenge[kEnrolChallengeSize - 1], 1)) return false;
    }
    return true;
}

bool set_hash(LoginRecord &record, const uint8_t (&answer)[kAnswerSize]) {
    uint8_t hash[kHashSize] = {};
    const bool ok =
        hash_answer(answer, record.salt.data(), record.salt_size, record.iterations, hash);
    std::memcpy(record.hash.data(), hash, kHashSize);
    explicit_bzero(hash, sizeof hash);
    return ok;
}

}  // namespace zm::login
