// The keyslot passphrase from the token's answer, the PIN and the token's
// key-derivation parameters.
#ifndef ZM_LUKS_DERIVE_H
#define ZM_LUKS_DERIVE_H

#include "token_record.h"

#include <cstddef>
#include <cstdint>

namespace zm::luks {

inline constexpr size_t kAnswerSize = 20;      // HMAC-SHA1
inline constexpr size_t kDerivedSize = 32;     // the derivation's output
inline constexpr size_t kPassphraseSize = 64;  // its hex, the passphrase

// passphrase = hex(PBKDF2-HMAC-<kdf>(P, salt, iterations, 32 bytes)), where
// P = hex(answer), followed by hex(SHA-256(pin)) when the record mixes a
// PIN in (pin_size bytes, any bytes); hex is lower case. P is text because
// the library's PBKDF2 takes its passphrase so, and hashing the PIN gives
// it a fixed length and room for any byte. The passphrase is text too, so
// that it can be given to cryptsetup on a command line or in a key file.
// Writes kPassphraseSize characters and a NUL to out, returns true; false
// (out zeroed) when the derivation failed. Wipes everything it derived.
bool derive_passphrase(const TokenRecord &record, const uint8_t (&answer)[kAnswerSize],
                       const char *pin, size_t pin_size, char (&out)[kPassphraseSize + 1]);

}  // namespace zm::luks

#endif
