// zminfo --list and the access hint (token_list.h).
#include "token_list.h"

#include "facts.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zminfo {

namespace {

constexpr unsigned int kFirstGuess = 16;

const char *family_name(int family) {
    return family == ZM_FAMILY_SECONDARY ? "secondary" : "primary";
}

// Why a token has no version to show; empty for one that answered.
const char *state_name(int state) {
    switch (state) {
    case ZM_KEY_READY: return "ready";
    case ZM_KEY_BUSY: return "in use";
    case ZM_KEY_NO_ACCESS: return "no access";
    default: return "no answer";
    }
}

// The location as text, however the record's array was left.
std::string location(const zm_key_info &t) {
    return std::string(t.location, strnlen(t.location, sizeof t.location));
}

std::string version(const zm_key_info &t) {
    return version_text(t.version_major, t.version_minor, t.version_build);
}

// The JSON keys the list shares with the facts, which mean the same there.
std::string key(Fact fact) { return std::string(fact_key(fact)); }

constexpr size_t kColumns = 6;
using Row = std::array<std::string, kColumns>;

Row text_row(const zm_key_info &t) {
    return {family_name(t.family),
            // Padded to four digits, as USB ids are usually written.
            usb_id_text(t.vendor_id, 4) + ":" + usb_id_text(t.product_id, 4),
            t.index >= 0 ? std::to_string(t.index) : "-", location(t),
            t.has_serial ? std::to_string(t.serial) : "-",
            t.state == ZM_KEY_READY ? version(t) : state_name(t.state)};
}

}  // namespace

bool list_tokens(std::vector<zm_key_info> &tokens) {
    // Tokens may come between two calls: ask again until all fitted.
    unsigned int count = kFirstGuess;
    do {
        tokens.resize(count);
        if (!zm_list_keys(tokens.data(), static_cast<unsigned int>(tokens.size()), &count))
            return false;
    } while (count > tokens.size());
    tokens.resize(count);
    return true;
}

std::string list_text(const std::vector<zm_key_info> &tokens, bool header) {
    std::vector<Row> rows;
    if (header) rows.push_back({"family", "id", "index", "location", "serial", "version"});
    for (const zm_key_info &t : tokens) rows.push_back(text_row(t));

    std::array<size_t, kColumns> width{};
    for (const Row &row : rows)
        for (size_t c = 0; c < kColumns; ++c) width[c] = std::max(width[c], row[c].size());
    std::string text;
    for (const Row &row : rows) {
        for (size_t c = 0; c + 1 < kColumns; ++c) {
            text += row[c];
            text.append(width[c] - row[c].size() + 2, ' ');
        }
        text += row[kColumns - 1];  // the last column unpadded: it may be words
        text += '\n';
    }
    return text;
}

nlohmann::ordered_json list_json(const std::vector<zm_key_info> &tokens) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const zm_key_info &t : tokens) {
        nlohmann::ordered_json entry;
        entry["family"] = family_name(t.family);
        entry[key(Fact::vendor_id)] = usb_id_text(t.vendor_id);
        entry[key(Fact::product_id)] = usb_id_text(t.product_id);
        entry["index"] = t.index >= 0 ? nlohmann::ordered_json(t.index) : nullptr;
        entry["location"] = location(t);
        entry["state"] = state_name(t.state);
        entry[key(Fact::serial)] = t.has_serial ? nlohmann::ordered_json(t.serial) : nullptr;
        entry[key(Fact::version)] =
            t.state == ZM_KEY_READY ? nlohmann::ordered_json(version(t)) : nullptr;
        list.push_back(entry);
    }
    return list;
}

std::string access_hint(const char *program) {
    zm_key_info failed{};
    if (!zm_open_failure(&failed) || failed.state != ZM_KEY_NO_ACCESS) return {};
    const std::string where = location(failed);
    return std::string(program) + ": " + (where.empty() ? "the token" : "the token at " + where) +
           " is plugged in, but this user may not open its device node: install the udev rule "
           "(see PERMISSIONS in zminfo(1))\n";
}

}  // namespace zminfo
