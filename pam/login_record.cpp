// Reading and writing the record file's text (login_record.h has the
// layout). The text is whatever the file held, which the user or someone
// else may have written: it is walked within its size (NUL bytes and all),
// every field is bounded before it is used, and a refusal names the line
// and the field, never what the field held.
#include "login_record.h"

#include "zemro.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace zm::login {
namespace {

constexpr char kHeader[] = "# zemro login records: written by zmloginenroll\n";
constexpr uint32_t kMaxSerial = 4294967295u;

// A decimal number lo..hi: digits alone, no sign, no leading zero.
bool decimal(std::string_view text, uint32_t lo, uint32_t hi, uint32_t &out) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint64_t(c - '0');
    }
    if (value < lo || value > hi) return false;
    out = uint32_t(value);
    return true;
}

// A lower-case hex digit's value, or -1; the hash's digits pass here too,
// so the digit's value steers no branch.
int nibble(unsigned char c) {
    const int digit = int(c) - '0';
    const int letter = int(c) - 'a';
    const int is_digit = int(unsigned(digit) < 10u);
    const int is_letter = int(unsigned(letter) < 6u);
    return (digit & -is_digit) | ((letter + 10) & -is_letter) | -(1 - (is_digit | is_letter));
}

// Lower-case hex of lo..hi bytes into out.
bool hex_field(std::string_view text, size_t lo, size_t hi, uint8_t *out, size_t &size) {
    if (text.size() % 2 != 0 || text.size() / 2 < lo || text.size() / 2 > hi) return false;
    int bad = 0;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(uint8_t(text[i]));
        const int low = nibble(uint8_t(text[i + 1]));
        bad |= high | low;
        out[i / 2] = uint8_t((high & 0xF) << 4 | (low & 0xF));
    }
    size = text.size() / 2;
    return bad >= 0;
}

bool label_text_allowed(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabelSize) return false;
    for (const char c : label) {
        const auto byte = uint8_t(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

// The fields of one line, taken in turn: each runs to the next space or the
// line's end, so two spaces make an empty field.
struct Fields {
    std::string_view rest;
    bool more = true;

    bool take(std::string_view &field) {
        if (!more) return false;
        const size_t space = rest.find(' ');
        if (space == std::string_view::npos) {
            field = rest;
            rest = {};
            more = false;
        } else {
            field = rest.substr(0, space);
            rest = rest.substr(space + 1);
        }
        return true;
    }
};

// Null, or what is wrong with the record's line (the text after "line N: ").
const char *parse_line(std::string_view line, LoginRecord &r) {
    Fields fields{line};
    std::string_view f;
    if (!fields.take(f) || f != kRecordTag) return "not a zemro-login-1 record";

    if (!fields.take(f)) return "no serial";
    if (!decimal(f, 0, kMaxSerial, r.serial)) return "bad serial";
    if (!fields.take(f)) return "no slot";
    uint32_t slot = 0;
    if (!decimal(f, 1, 2, slot)) return "bad slot";
    r.slot = int(slot);
    if (!fields.take(f)) return "no iterations";
    if (!decimal(f, kMinIterations, kMaxIterations, r.iterations)) return "bad iterations";
    if (!fields.take(f)) return "no challenge";
    if (!hex_field(f, kMinChallengeSize, kMaxChallengeSize, r.challenge.data(), r.challenge_size)) {
        return "bad challenge";
    }
    // The token never sees trailing zero bytes: its answer would be that of a
    // shorter challenge.
    if (r.challenge[r.challenge_size - 1] == 0) return "challenge ends in a zero byte";
    if (!fields.take(f)) return "no salt";
    if (!hex_field(f, kMinSaltSize, kMaxSaltSize, r.salt.data(), r.salt_size)) return "bad salt";
    if (!fields.take(f)) return "no hash";
    size_t hash_size = 0;
    if (!hex_field(f, kHashSize, kHashSize, r.hash.data(), hash_size)) return "bad hash";
    if (fields.more) {
        if (!label_text_allowed(fields.rest)) return "bad label";
        r.label.assign(fields.rest);
    }
    return nullptr;
}

const char *refuse(char (&why)[kWhySize], std::vector<LoginRecord> &records, size_t line,
                   const char *what) {
    records.clear();
    if (line == 0) {
        std::snprintf(why, kWhySize, "%s", what);
    } else {
        std::snprintf(why, kWhySize, "line %zu: %s", line, what);
    }
    return why;
}

void append_hex(std::string &out, const uint8_t *bytes, size_t count) {
    char text[2 * kMaxSaltSize + 1];
    static_assert(kMaxSaltSize >= kMaxChallengeSize && kMaxSaltSize >= kHashSize);
    zemro_hex_encode(text, bytes, count);
    out.append(text, 2 * count);
}

}  // namespace

const char *parse_records(const char *text, size_t size, std::vector<LoginRecord> &records,
                          char (&why)[kWhySize]) {
    records.clear();
    why[0] = '\0';
    if (size > kMaxFileSize) return refuse(why, records, 0, "more than 16384 bytes");
    size_t pos = 0;
    size_t line_number = 0;
    while (pos < size) {
        ++line_number;
        const size_t room = std::min(size - pos, kMaxLineSize);
        const auto *newline = static_cast<const char *>(std::memchr(text + pos, '\n', room));
        if (newline == nullptr) {
            return refuse(why, records, line_number,
                          room == kMaxLineSize ? "longer than 512 bytes" : "no newline at its end");
        }
        const std::string_view line(text + pos, size_t(newline - (text + pos)));
        pos += line.size() + 1;
        if (line.empty() || line[0] == '#') continue;

        LoginRecord record;
        if (const char *wrong = parse_line(line, record)) {
            return refuse(why, records, line_number, wrong);
        }
        if (records.size() == kMaxRecords) {
            return refuse(why, records, line_number, "more than 16 records");
        }
        for (const LoginRecord &other : records) {
            if (other.serial == record.serial) {
                return refuse(why, records, line_number, "serial listed twice");
            }
        }
        records.push_back(std::move(record));
    }
    static_assert(kMaxFileSize == 16384 && kMaxLineSize == 512 && kMaxRecords == 16,
                  "the refusals' texts name the limits");
    return nullptr;
}

std::string format_records(const std::vector<LoginRecord> &records) {
    std::string text = kHeader;
    for (const LoginRecord &r : records) {
        text += kRecordTag;
        text += ' ' + std::to_string(r.serial) + ' ' + std::to_string(r.slot) + ' ' +
                std::to_string(r.iterations) + ' ';
        append_hex(text, r.challenge.data(), std::min(r.challenge_size, kMaxChallengeSize));
        text += ' ';
        append_hex(text, r.salt.data(), std::min(r.salt_size, kMaxSaltSize));
        text += ' ';
        append_hex(text, r.hash.data(), kHashSize);
        if (!r.label.empty()) text += ' ' + r.label;
        text += '\n';
    }
    return text;
}

bool label_allowed(const char *label) {
    if (label == nullptr) return false;
    return label_text_allowed({label, strnlen(label, kMaxLabelSize + 1)});
}

}  // namespace zm::login
