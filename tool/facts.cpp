// The facts table and the queries behind it (facts.h).
#include "facts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace zminfo {

namespace {

// What the queries read from the token; each fills its own part.
struct Readings {
    uint32_t serial = 0;
    int version_major = 0;
    int version_minor = 0;
    int version_build = 0;
    int touch_level = 0;
    int pgm_seq = 0;
    int vendor_id = 0;
    int product_id = 0;
    std::array<uint8_t, 256> capabilities{};
    size_t capabilities_length = 0;
};

// One exchange with the token: false, with zm_errno set, when it fails.
using Query = bool (*)(zm_key *, Readings &);

bool query_serial(zm_key *key, Readings &r) { return zm_get_serial(key, 1, 0, &r.serial) != 0; }

bool query_status(zm_key *key, Readings &r) {
    const std::unique_ptr<zm_status, void (*)(zm_status *)> status(zmds_alloc(), zmds_free);
    if (!status || !zm_get_status(key, status.get())) return false;
    r.version_major = zmds_version_major(status.get());
    r.version_minor = zmds_version_minor(status.get());
    r.version_build = zmds_version_build(status.get());
    r.touch_level = zmds_touch_level(status.get());
    r.pgm_seq = zmds_pgm_seq(status.get());
    return true;
}

bool query_ids(zm_key *key, Readings &r) {
    return zm_get_key_vid_pid(key, &r.vendor_id, &r.product_id) != 0;
}

bool query_capabilities(zm_key *key, Readings &r) {
    unsigned int length = static_cast<unsigned int>(r.capabilities.size() - 1);
    if (!zm_get_capabilities(key, 1, 0, r.capabilities.data(), &length)) return false;
    // The length is the token's word, not bounded by the buffer.
    r.capabilities_length = std::min<size_t>(length, r.capabilities.size());
    return true;
}

// Every byte in two digits: an odd number of digits takes a leading zero.
std::string serial_hex(const Readings &r) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", r.serial);
    std::string hex = digits;
    if (hex.size() % 2 != 0) hex.insert(0, 1, '0');
    return hex;
}

std::string serial_modhex(const Readings &r) {
    const std::string hex = serial_hex(r);
    std::array<uint8_t, sizeof r.serial> bytes{};
    std::array<char, 2 * sizeof r.serial + 1> modhex{};
    zemro_hex_decode(bytes.data(), hex.c_str(), hex.size() / 2);
    zemro_modhex_encode(modhex.data(), bytes.data(), hex.size() / 2);
    return modhex.data();
}

std::string capabilities_hex(const Readings &r) {
    std::array<char, 2 * sizeof r.capabilities + 1> digits{};
    zemro_hex_encode(digits.data(), r.capabilities.data(), r.capabilities_length);
    return digits.data();
}

// A fact: its text line's label (the JSON key is the label without ": "),
// the query that reads it, and its value, either a number (JSON has it as
// one) or a text; one of the two is set.
struct FactRow {
    Fact fact;
    std::string_view label;
    Query query;
    unsigned long (*number)(const Readings &);
    std::string (*text)(const Readings &);
};

using R = const Readings &;

constexpr std::array<FactRow, kFactCount> kFacts = {{
    {Fact::serial, "serial: ", query_serial, [](R r) -> unsigned long { return r.serial; },
     nullptr},
    {Fact::serial_hex, "serial_hex: ", query_serial, nullptr, serial_hex},
    {Fact::serial_modhex, "serial_modhex: ", query_serial, nullptr, serial_modhex},
    {Fact::version, "version: ", query_status, nullptr,
     [](R r) { return version_text(r.version_major, r.version_minor, r.version_build); }},
    // The status record's fields are bytes and a 16-bit word: never negative.
    {Fact::touch_level, "touch_level: ", query_status,
     [](R r) -> unsigned long { return static_cast<unsigned>(r.touch_level); }, nullptr},
    {Fact::programming_sequence, "programming_sequence: ", query_status,
     [](R r) -> unsigned long { return static_cast<unsigned>(r.pgm_seq); }, nullptr},
    {Fact::slot1_status, "slot1_status: ", query_status,
     [](R r) -> unsigned long { return (r.touch_level & ZM_TOUCH_SLOT1_PROGRAMMED) != 0; },
     nullptr},
    {Fact::slot2_status, "slot2_status: ", query_status,
     [](R r) -> unsigned long { return (r.touch_level & ZM_TOUCH_SLOT2_PROGRAMMED) != 0; },
     nullptr},
    {Fact::vendor_id, "vendor_id: ", query_ids, nullptr,
     [](R r) { return usb_id_text(r.vendor_id); }},
    {Fact::product_id, "product_id: ", query_ids, nullptr,
     [](R r) { return usb_id_text(r.product_id); }},
    {Fact::capabilities, "capabilities: ", query_capabilities, nullptr, capabilities_hex},
}};

// Each row stands at its Fact's place with a label that ends in ": ", and
// the rows of one query stand together, so that each query runs once.
constexpr bool table_in_order() {
    for (size_t i = 0; i < kFacts.size(); ++i) {
        if (kFacts[i].fact != static_cast<Fact>(i) || !kFacts[i].label.ends_with(": "))
            return false;
        for (size_t j = i + 2; j < kFacts.size(); ++j)
            if (kFacts[j].query == kFacts[i].query && kFacts[j - 1].query != kFacts[i].query)
                return false;
    }
    return true;
}
static_assert(table_in_order());

}  // namespace

std::string_view fact_key(Fact fact) {
    const std::string_view label = kFacts[static_cast<size_t>(fact)].label;
    return label.substr(0, label.size() - 2);
}

std::string version_text(int major, int minor, int build) {
    char text[48];
    std::snprintf(text, sizeof text, "%d.%d.%d", major, minor, build);
    return text;
}

std::string usb_id_text(int id, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, static_cast<unsigned int>(id) & 0xFFFFu);
    return text;
}

bool print_facts(Output &out, zm_key *key, const FactSet &asked, FactStyle style) {
    Readings readings;
    Query last_query = nullptr;
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const FactRow &row : kFacts) {
        if (!asked[static_cast<size_t>(row.fact)]) continue;
        if (row.query != last_query) {
            if (!row.query(key, readings)) return false;
            last_query = row.query;
        }
        if (style.json) {
            const std::string name(fact_key(row.fact));
            if (row.number != nullptr)
                json[name] = row.number(readings);
            else
                json[name] = row.text(readings);
            continue;
        }
        const std::string value =
            row.number != nullptr ? std::to_string(row.number(readings)) : row.text(readings);
        write_out(out, (style.quiet ? std::string() : std::string(row.label)) + value + "\n");
    }
    if (style.json) print_json(out, json);
    return true;
}

}  // namespace zminfo
