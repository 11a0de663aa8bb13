// The plug-in's token record: what a LUKS2 header's token of type "zemro"
// says, read from its JSON and checked, and its lines for a header dump.
//
// The layout (nothing in it is secret; the enrol command writes it):
//   {
//     "type": "zemro",
//     "keyslots": ["1"],                 one keyslot, 0..31, as a string
//     "zemro_serial": 1234567,           the token's serial, 1..2^32-1
//     "zemro_slot": 2,                   the token's slot, 1 or 2
//     "zemro_challenge": "<hex>",        32..63 bytes, last byte not zero
//     "zemro_pin": false,                whether a PIN is mixed in
//     "zemro_kdf": "pbkdf2-sha256",      a name of kKdfs (token_record.cpp)
//     "zemro_iterations": 100000,        kMinIterations..kMaxIterations
//     "zemro_salt": "<hex>",             kMinSaltSize..kMaxSaltSize bytes
//     "zemro_label": "backup"            optional: UTF-8, no control
//   }                                    characters, at most kMaxLabelSize bytes
// Hex is lower or upper case, two digits a byte. Other members are left
// alone (cryptsetup keeps its own, and a later version may add some).
#ifndef ZM_LUKS_TOKEN_RECORD_H
#define ZM_LUKS_TOKEN_RECORD_H

#include "zemro.h"
#include "zemro_crypto.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zm::luks {

inline constexpr char kTokenType[] = "zemro";
inline constexpr size_t kMinChallengeSize = 32;
// The token's frame holds 64 bytes and no length, the challenge padded with
// zeros: at most 63 leaves the frame one byte of padding whatever the token.
inline constexpr size_t kMaxChallengeSize = 63;
inline constexpr size_t kMinSaltSize = 16;
inline constexpr size_t kMaxSaltSize = 64;
inline constexpr size_t kMaxLabelSize = 64;
inline constexpr int kMaxKeyslot = 31;
// At least what makes a guessed answer cost something, at most what a
// header's writer may make an unlock spend (about a minute on a slow CPU).
inline constexpr uint32_t kMinIterations = 1000;
inline constexpr uint32_t kMaxIterations = 10000000;

struct Kdf {
    const char *name;
    SHAversion hash;
};

struct TokenRecord {
    int keyslot = 0;
    uint32_t serial = 0;
    int slot = 0;
    std::array<uint8_t, kMaxChallengeSize> challenge{};
    size_t challenge_size = 0;
    bool pin = false;
    const Kdf *kdf = nullptr;
    uint32_t iterations = 0;
    std::array<uint8_t, kMaxSaltSize> salt{};
    size_t salt_size = 0;
    std::array<char, kMaxLabelSize + 1> label{};  // empty: none given
};

// The key derivation a new enrolment writes.
const Kdf &enrol_kdf();

// Reads and checks the token's JSON (json_size bytes, not NUL-terminated
// necessarily). Returns null and fills record, or the reason it refused
// (a fixed text naming the member), record then undefined.
const char *parse_token(const char *json, size_t json_size, TokenRecord &record);

// The token's JSON for record, as laid out above (hex in lower case, the
// label only when not empty), into json; false when json-c failed. The
// writer reads it back with parse_token before it trusts it.
bool write_token(const TokenRecord &record, std::string &json);

// The dump's lines, each ending in a newline, into out (NUL-terminated,
// cut short at out_size): serial, slot, PIN, KDF and label. Nothing of the
// challenge or salt, which say nothing to a reader.
void format_dump(const TokenRecord &record, char *out, size_t out_size);

}  // namespace zm::luks

#endif
