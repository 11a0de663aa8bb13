// What a login record keeps of the token's answer: a salted, slow hash,
// compared in a time that does not depend on where it differs.
#ifndef ZM_PAM_LOGIN_HASH_H
#define ZM_PAM_LOGIN_HASH_H

#include "login_record.h"

#include <cstddef>
#include <cstdint>

namespace zm::login {

inline constexpr size_t kAnswerSize = 20;  // HMAC-SHA1
// What a new record's hash costs: each login spends it twice (the answer
// checked, the rolled one hashed).
inline constexpr uint32_t kEnrolIterations = 10000;
inline constexpr size_t kEnrolChallengeSize = 32;
inline constexpr size_t kEnrolSaltSize = 32;

// hash = PBKDF2-HMAC-SHA256(hex(answer), salt, iterations, kHashSize), hex
// in lower case (the library's PBKDF2 takes its passphrase as text). False
// (out zeroed) when the derivation failed. Wipes what it derived.
bool hash_answer(const uint8_t (&answer)[kAnswerSize], const uint8_t *salt, size_t salt_size,
                 uint32_t iterations, uint8_t (&out)[kHashSize]);

// Whether answer hashes to record.hash with record's salt and count, in a
// time that depends on neither.
bool answer_matches(const LoginRecord &record, const uint8_t (&answer)[kAnswerSize]);

// A fresh challenge (kEnrolChallengeSize bytes, the last not zero: the token
// never sees a trailing zero byte) and salt (kEnrolSaltSize) from
// getrandom, and the hash of answer to go with them. Fills record's
// challenge, salt, iterations (kEnrolIterations) and hash; false when the
// system's random source or the derivation failed.
bool draw_challenge(LoginRecord &record);
bool set_hash(LoginRecord &record, const uint8_t (&answer)[kAnswerSize]);

}  // namespace zm::login

#endif
