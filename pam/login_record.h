// The login records of one user: the tokens enrolled for the user's logins,
// one line each, read and written as text. Nothing in a record lets its
// reader answer for the token: it holds the token's challenge and a salted
// PBKDF2 hash of the token's answer to it (login_hash.h), never the answer.
//
// The file (zmloginenroll writes it; the PAM module reads and rolls it):
//   # zemro login records: written by zmloginenroll
//   zemro-login-1 SERIAL SLOT ITERATIONS CHALLENGE SALT HASH[ LABEL]
// one record a line, fields apart by one space:
//   SERIAL      the token's serial, decimal, 0..4294967295, no leading zero
//   SLOT        the token's slot that answers, 1 or 2
//   ITERATIONS  PBKDF2's count, decimal, kMinIterations..kMaxIterations
//   CHALLENGE   kMinChallengeSize..kMaxChallengeSize bytes, last not zero
//   SALT        kMinSaltSize..kMaxSaltSize bytes
//   HASH        kHashSize bytes, PBKDF2-HMAC-SHA256 (login_hash.h)
//   LABEL       optional, the rest of the line: 1..kMaxLabelSize bytes, no
//               control character (UTF-8 passes through as it is)
// Hex is lower case, two digits a byte. Lines starting with '#', and empty
// lines, are comments, dropped when the file is written again. Every line
// ends in a newline; a line of more than kMaxLineSize bytes, a file of more
// than kMaxFileSize bytes or kMaxRecords records, a serial listed twice or
// anything else off the layout refuses the whole file: a login never
// guesses at a record.
#ifndef ZM_PAM_LOGIN_RECORD_H
#define ZM_PAM_LOGIN_RECORD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zm::login {

inline constexpr char kRecordTag[] = "zemro-login-1";
inline constexpr size_t kMinChallengeSize = 32;
// The token's frame holds 64 bytes and no length, the challenge padded with
// zeros: at most 63 leaves a byte of padding whatever the token.
inline constexpr size_t kMaxChallengeSize = 63;
inline constexpr size_t kMinSaltSize = 16;
inline constexpr size_t kMaxSaltSize = 64;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMaxLabelSize = 64;
inline constexpr uint32_t kMinIterations = 1000;
inline constexpr uint32_t kMaxIterations = 1000000;
inline constexpr size_t kMaxLineSize = 512;  // its newline included
inline constexpr size_t kMaxRecords = 16;
inline constexpr size_t kMaxFileSize = 16384;

struct LoginRecord {
    uint32_t serial = 0;
    int slot = 0;
    uint32_t iterations = 0;
    std::array<uint8_t, kMaxChallengeSize> challenge{};
    size_t challenge_size = 0;
    std::array<uint8_t, kMaxSaltSize> salt{};
    size_t salt_size = 0;
    std::array<uint8_t, kHashSize> hash{};
    std::string label;  // empty: none
};

// Reads and checks a whole file's text (size bytes, any bytes). Returns
// null and fills records (in the file's order), or why it refused: a text
// naming the line and what is wrong with it ("line 3: bad salt"), records
// then empty. An empty file, or one of comments alone, holds no record.
// `why` points into a buffer the caller gives (at least kWhySize bytes).
inline constexpr size_t kWhySize = 96;
const char *parse_records(const char *text, size_t size, std::vector<LoginRecord> &records,
                          char (&why)[kWhySize]);

// The file's text for records: the comment line, then one line a record.
std::string format_records(const std::vector<LoginRecord> &records);

// Whether a label may stand in a record (1..kMaxLabelSize bytes, no control
// character).
bool label_allowed(const char *label);

}  // namespace zm::login

#endif
