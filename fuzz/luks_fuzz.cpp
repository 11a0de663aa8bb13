// The cryptsetup plug-in's token record (luks/token_record.h) over any
// bytes as its JSON, as a hostile disk header would give them: the parse
// reads nothing outside the input (not NUL-terminated here) and accepts only
// records within every bound of the layout, checked again here; an accepted
// record written out again as plain JSON parses to the same record; and the
// dump stays within any buffer it is given, NUL-terminated.
//
// Input: the JSON, whole.
#include "fuzz_support.h"
#include "token_record.h"

#include <string>

namespace {

using zm::luks::TokenRecord;

bool same(const TokenRecord &a, const TokenRecord &b) {
    return a.keyslot == b.keyslot && a.serial == b.serial && a.slot == b.slot &&
           a.challenge_size == b.challenge_size && a.challenge == b.challenge && a.pin == b.pin &&
           a.kdf == b.kdf && a.iterations == b.iterations && a.salt_size == b.salt_size &&
           a.salt == b.salt && std::string(a.label.data()) == std::string(b.label.data());
}

void check_bounds(const TokenRecord &r) {
    FUZZ_CHECK(r.keyslot >= 0 && r.keyslot <= zm::luks::kMaxKeyslot, "keyslot %d", r.keyslot);
    FUZZ_CHECK(r.serial >= 1, "serial 0");
    FUZZ_CHECK(r.slot == 1 || r.slot == 2, "slot %d", r.slot);
    FUZZ_CHECK(r.challenge_size >= zm::luks::kMinChallengeSize &&
                   r.challenge_size <= zm::luks::kMaxChallengeSize,
               "challenge of %zu bytes", r.challenge_size);
    FUZZ_CHECK(r.challenge[r.challenge_size - 1] != 0, "challenge ends in zero");
    FUZZ_CHECK(r.kdf != nullptr, "no KDF");
    FUZZ_CHECK(r.iterations >= zm::luks::kMinIterations && r.iterations <= zm::luks::kMaxIterations,
               "%u iterations", r.iterations);
    FUZZ_CHECK(r.salt_size >= zm::luks::kMinSaltSize && r.salt_size <= zm::luks::kMaxSaltSize,
               "salt of %zu bytes", r.salt_size);
    const std::string label = r.label.data();
    FUZZ_CHECK(label.size() <= zm::luks::kMaxLabelSize, "label of %zu bytes", label.size());
    for (unsigned char c : label) FUZZ_CHECK(c >= 0x20 && c != 0x7F, "label byte %02x", c);
}

std::string json_of(const TokenRecord &r) {
    auto hex_text = [](const uint8_t *p, size_t n) { return fuzz::hex(p, n); };
    std::string label;
    for (char c : std::string(r.label.data())) {
        if (c == '"' || c == '\\') label += '\\';
        label += c;
    }
    return "{\"type\":\"zemro\",\"keyslots\":[\"" + std::to_string(r.keyslot) +
           "\"],\"zemro_serial\":" + std::to_string(r.serial) +
           ",\"zemro_slot\":" + std::to_string(r.slot) + ",\"zemro_challenge\":\"" +
           hex_text(r.challenge.data(), r.challenge_size) +
           "\",\"zemro_pin\":" + (r.pin ? "true" : "false") + ",\"zemro_kdf\":\"" + r.kdf->name +
           "\",\"zemro_iterations\":" + std::to_string(r.iterations) + ",\"zemro_salt\":\"" +
           hex_text(r.salt.data(), r.salt_size) + "\",\"zemro_label\":\"" + label + "\"}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Guarded json(size);
    if (size > 0) std::memcpy(json.data(), data, size);
    TokenRecord record;
    const char *why =
        zm::luks::parse_token(reinterpret_cast<const char *>(json.data()), size, record);
    FUZZ_CHECK(json.intact(), "the JSON was written");
    if (why != nullptr) return 0;
    check_bounds(record);

    const std::string again = json_of(record);
    TokenRecord reread;
    const char *refused = zm::luks::parse_token(again.data(), again.size(), reread);
    FUZZ_CHECK(refused == nullptr, "its own JSON refused: %s: %s", refused, again.c_str());
    FUZZ_CHECK(same(record, reread), "read back otherwise: %s", again.c_str());

    for (size_t room : {size_t(1), size_t(20), size_t(512)}) {
        fuzz::Guarded out(room);
        zm::luks::format_dump(record, reinterpret_cast<char *>(out.data()), room);
        FUZZ_CHECK(out.intact(), "the dump wrote outside %zu bytes", room);
        FUZZ_CHECK(std::memchr(out.data(), 0, room) != nullptr, "the dump is not terminated");
    }
    return 0;
}
