// Reading and checking the token's JSON (token_record.h has the layout).
// The JSON comes from a disk header that anyone with the disk may have
// written: every member is looked up by name and type, every length is
// bounded before it is used, and nothing is kept of the parse.
#include "token_record.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace zm::luks {
namespace {

// Records keep a pointer into this table, so it must live as long as the program. enrol_kdf takes
// the first entry, so a new one put before it changes what new enrolments use. Each hash here also
// needs a case in prf_of (derive.cpp), or derive_passphrase fails for it.
constexpr std::array<Kdf, 1> kKdfs = {{{"pbkdf2-sha256", SHA256}}};

// A header's JSON area is at most a few MiB; a token is far smaller.
constexpr size_t kMaxJsonSize = 64 * 1024;
// The token is an object of strings, numbers and one array.
constexpr int kMaxDepth = 4;

// Dropping the root's reference frees its members with it, so the pointers that member returns
// must not outlive the parsed token.
struct JsonDeleter {
    void operator()(json_object *o) const { json_object_put(o); }
};
struct TokenerDeleter {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
};

// A missing member, one of another type and a JSON null, which json-c holds as a null pointer, all
// come back as nullptr. The pointer is borrowed from object.
json_object *member(json_object *object, const char *name, json_type type) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(object, name, &value)) return nullptr;
    return json_object_is_type(value, type) ? value : nullptr;
}

std::string_view text_of(json_object *string) {
    return {json_object_get_string(string), size_t(json_object_get_string_len(string))};
}

// An integer member within lo..hi, or false.
bool integer(json_object *object, const char *name, int64_t lo, int64_t hi, int64_t &out) {
    json_object *value = member(object, name, json_type_int);
    if (value == nullptr) return false;
    // Cleared first, or an error left by an earlier call would refuse a good number.
    errno = 0;
    // Written before the range is tested, so out means something only when the result is true.
    out = json_object_get_int64(value);
    return errno == 0 && out >= lo && out <= hi;
}

// Either case is read, though what is written is lower case. 'b' and 'B' both give 11, and a
// character that is no hex digit, a NUL included, gives -1.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hex member of lo..hi bytes into out, or false.
bool hex_bytes(json_object *object, const char *name, size_t lo, size_t hi, uint8_t *out,
               size_t &size) {
    json_object *value = member(object, name, json_type_string);
    if (value == nullptr) return false;
    const std::string_view text = text_of(value);
    // The length is bounded before the loop writes, so out needs room for hi bytes and no more.
    // For lo 32, 64 digits are the least that pass, and an odd number never does.
    if (text.size() % 2 != 0 || text.size() / 2 < lo || text.size() / 2 > hi) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return false;
        // "3f" gives 3 << 4 | 15, which is 63. A bad digit further on returns false with out
        // partly written and size untouched.
        out[i / 2] = uint8_t(high << 4 | low);
    }
    size = text.size() / 2;
    return true;
}

// Well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF)
// without control characters, which would reach the terminal of a dump.
bool printable_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = uint8_t(text[i]);
        size_t extra = 0;
        uint32_t point = lead;
        // The least code point that the form may hold; a smaller one is an overlong form. For the
        // bytes C3 A9 extra is 1 and point starts as 3, then 3 << 6 | 0x29 gives 0xE9, above the
        // least of 0x80.
        uint32_t least = 0;
        if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, point = lead & 0x07u, least = 0x10000;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, point = lead & 0x0Fu, least = 0x800;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, point = lead & 0x1Fu, least = 0x80;
        } else if (lead >= 0x80) {
            // Continuation bytes with no lead end here, as do C0 and C1, which could begin only
            // overlong forms, and F5 and above, which lie past U+10FFFF.
            return false;
        }
        // i is below the size, so the subtraction cannot wrap, and the loop below never reads past
        // the text.
        if (text.size() - i - 1 < extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = uint8_t(text[i + k]);
            if ((next & 0xC0u) != 0x80) return false;
            point = point << 6 | (next & 0x3Fu);
        }
        // The lead byte alone does not settle these: E0 80 AF comes to 0x2F, below 0x800; ED A0 80
        // is the surrogate 0xD800; F4 90 80 80 is 0x110000.
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        // Tab and newline are refused too, and so are 0x80 to 0x9F, which some terminals obey as
        // control codes.
        if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) return false;
        i += 1 + extra;
    }
    return true;
}

// "keyslots": exactly one decimal keyslot number as a string.
bool one_keyslot(json_object *token, int &keyslot) {
    json_object *slots = member(token, "keyslots", json_type_array);
    if (slots == nullptr || json_object_array_length(slots) != 1) return false;
    json_object *first = json_object_array_get_idx(slots, 0);
    if (!json_object_is_type(first, json_type_string)) return false;
    const std::string_view text = text_of(first);
    // Without leading zeros each keyslot has one spelling: "0" and "12" pass, "07" does not. Two
    // digits at most also keep the sum below from overflowing.
    if (text.empty() || text.size() > 2 || (text.size() == 2 && text[0] == '0')) return false;
    int number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    keyslot = number;
    return number <= kMaxKeyslot;
}

// Fills r as it goes, so after a refusal r is part new and part old and must not be used. Members
// not asked for by name are ignored.
const char *check_token(json_object *token, TokenRecord &r) {
    if (!json_object_is_type(token, json_type_object)) return "not a JSON object";
    json_object *type = member(token, "type", json_type_string);
    if (type == nullptr || text_of(type) != kTokenType) return "type is not \"zemro\"";
    if (!one_keyslot(token, r.keyslot)) return "keyslots: not one keyslot number";

    int64_t number = 0;
    if (!integer(token, "zemro_serial", 1, UINT32_MAX, number)) {
        return "zemro_serial: not an integer 1..4294967295";
    }
    r.serial = uint32_t(number);
    if (!integer(token, "zemro_slot", 1, 2, number)) return "zemro_slot: not 1 or 2";
    r.slot = int(number);
    // The lower bound also makes sure that there is a last byte for the test below to look at.
    if (!hex_bytes(token, "zemro_challenge", kMinChallengeSize, kMaxChallengeSize,
                   r.challenge.data(), r.challenge_size)) {
        return "zemro_challenge: not hex of 32..63 bytes";
    }
    // The token never sees trailing zero bytes: the answer would be that of
    // a shorter challenge.
    if (r.challenge[r.challenge_size - 1] == 0) return "zemro_challenge: ends in a zero byte";
    // The member must be there: a record without it is refused, not taken as one without a PIN.
    json_object *pin = member(token, "zemro_pin", json_type_boolean);
    if (pin == nullptr) return "zemro_pin: not true or false";
    r.pin = json_object_get_boolean(pin);

    json_object *kdf = member(token, "zemro_kdf", json_type_string);
    r.kdf = nullptr;
    // A missing or non-string zemro_kdf leaves kdf null, matches no entry and so gets the same
    // refusal as an unknown name.
    for (const Kdf &k : kKdfs) {
        if (kdf != nullptr && text_of(kdf) == k.name) r.kdf = &k;
    }
    if (r.kdf == nullptr) return "zemro_kdf: not a known key derivation";
    if (!integer(token, "zemro_iterations", kMinIterations, kMaxIterations, number)) {
        return "zemro_iterations: not an integer 1000..10000000";
    }
    r.iterations = uint32_t(number);
    if (!hex_bytes(token, "zemro_salt", kMinSaltSize, kMaxSaltSize, r.salt.data(), r.salt_size)) {
        return "zemro_salt: not hex of 16..64 bytes";
    }

    r.label[0] = '\0';
    json_object *label = nullptr;
    // Looked up without member, which would make a label of the wrong type look like none. Only an
    // absent label is allowed; a JSON null is refused as not a string.
    if (json_object_object_get_ex(token, "zemro_label", &label)) {
        if (!json_object_is_type(label, json_type_string)) return "zemro_label: not a string";
        const std::string_view text = text_of(label);
        if (text.size() > kMaxLabelSize || !printable_utf8(text)) {
            return "zemro_label: not printable UTF-8 of at most 64 bytes";
        }
        // The label array needs a byte beyond kMaxLabelSize for the NUL. The text itself holds
        // none, as printable_utf8 refuses control characters, so printing it as a C string shows
        // all of it.
        std::memcpy(r.label.data(), text.data(), text.size());
        r.label[text.size()] = '\0';
    }
    return nullptr;
}

}  // namespace

const Kdf &enrol_kdf() { return kKdfs[0]; }

const char *parse_token(const char *json, size_t json_size, TokenRecord &record) {
    // The bound also keeps the cast of json_size to int below within range.
    if (json == nullptr || json_size > kMaxJsonSize) return "no JSON, or too long";
    const std::unique_ptr<json_tokener, TokenerDeleter> tokener(json_tokener_new_ex(kMaxDepth));
    if (!tokener) return "no memory";
    json_tokener_set_flags(tokener.get(), JSON_TOKENER_STRICT);
    const std::unique_ptr<json_object, JsonDeleter> token(
        json_tokener_parse_ex(tokener.get(), json, int(json_size)));
    // Text that stops in the middle of a value gives no object, and neither does a bare null, so
    // both end here.
    if (!token || json_tokener_get_error(tokener.get()) != json_tokener_success) return "not JSON";
    // One value and nothing but white space behind it.
    for (size_t i = json_tokener_get_parse_end(tokener.get()); i < json_size; ++i) {
        // strchr also finds the NUL that ends its list, so a NUL byte has to be refused on its
        // own.
        if (std::strchr(" \t\r\n", json[i]) == nullptr || json[i] == '\0') return "not JSON";
    }
    return check_token(token.get(), record);
}

// The reverse of parse_token, but it checks nothing: the sizes must be within their limits and kdf
// must be set. json is changed only on success.
bool write_token(const TokenRecord &record, std::string &json) {
    const std::unique_ptr<json_object, JsonDeleter> token(json_object_new_object());
    if (!token) return false;
    // Two digits for each byte and a NUL: 32 bytes take 65 characters.
    char challenge[2 * kMaxChallengeSize + 1];
    char salt[2 * kMaxSaltSize + 1];
    zemro_hex_encode(challenge, record.challenge.data(), record.challenge_size);
    zemro_hex_encode(salt, record.salt.data(), record.salt_size);
    // The keyslot goes in as a string, which is the one form that one_keyslot reads back.
    json_object *keyslots = json_object_new_array();
    if (keyslots != nullptr)
        json_object_array_add(keyslots,
                              json_object_new_string(std::to_string(record.keyslot).c_str()));
    json_object *o = token.get();
    // json_object_object_add takes each value, and a null one fails the
    // read-back below rather than here.
    json_object_object_add(o, "type", json_object_new_string(kTokenType));
    json_object_object_add(o, "keyslots", keyslots);
    // An int64, since a serial above 2147483647 does not fit json-c's 32-bit integer.
    json_object_object_add(o, "zemro_serial", json_object_new_int64(record.serial));
    json_object_object_add(o, "zemro_slot", json_object_new_int(record.slot));
    json_object_object_add(o, "zemro_challenge", json_object_new_string(challenge));
    json_object_object_add(o, "zemro_pin", json_object_new_boolean(record.pin));
    json_object_object_add(o, "zemro_kdf", json_object_new_string(record.kdf->name));
    json_object_object_add(o, "zemro_iterations", json_object_new_int64(record.iterations));
    json_object_object_add(o, "zemro_salt", json_object_new_string(salt));
    // An empty label is left out, and check_token turns the missing member back into an empty
    // label.
    if (record.label[0] != '\0')
        json_object_object_add(o, "zemro_label", json_object_new_string(record.label.data()));
    const char *text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
    if (text == nullptr) return false;
    // Copied because text belongs to the token object and goes with it on return.
    json = text;
    return true;
}

void format_dump(const TokenRecord &record, char *out, size_t out_size) {
    const int n = std::snprintf(out, out_size,
                                "\tSerial:     %u\n"
                                "\tSlot:       %d\n"
                                "\tPIN:        %s\n"
                                "\tKDF:        %s, %u iterations\n",
                                record.serial, record.slot, record.pin ? "yes" : "no",
                                record.kdf->name, record.iterations);
    // snprintf returns the length it wanted, so n at or above out_size means that the lines were
    // cut and no room is left. Otherwise out + n is their NUL, which the label line overwrites.
    if (record.label[0] != '\0' && n > 0 && size_t(n) < out_size) {
        std::snprintf(out + n, out_size - size_t(n), "\tLabel:      %s\n", record.label.data());
    }
}

}  // namespace zm::luks
