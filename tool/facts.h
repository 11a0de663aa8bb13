// The facts zminfo reports about a token, and how each is written: its
// label, its JSON key and its value's form are said once, in one table in
// facts.cpp, in the order the facts are printed.
#ifndef ZMINFO_FACTS_H
#define ZMINFO_FACTS_H

#include "output.h"
#include "zemro.h"

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>

namespace zminfo {

// In printing order, which is the table's.
enum class Fact : std::size_t {
    serial,
    serial_hex,
    serial_modhex,
    version,
    touch_level,
    programming_sequence,
    slot1_status,
    slot2_status,
    vendor_id,
    product_id,
    capabilities,
};
inline constexpr std::size_t kFactCount = static_cast<std::size_t>(Fact::capabilities) + 1;

// The facts a run asks for, by Fact.
using FactSet = std::bitset<kFactCount>;

// A fact's key in JSON, which is its text line's label without ": ".
std::string_view fact_key(Fact fact);

// How the tool writes a firmware version ("3.4.0") and a USB id (hex, at
// least `digits` digits), wherever one shows.
std::string version_text(int major, int minor, int build);
std::string usb_id_text(int id, int digits = 1);

// How the facts are written: a line each, labelled unless quiet; or, as
// JSON, one object printed only when every query worked, so that a failed
// run leaves no partial document.
struct FactStyle {
    bool json = false;
    bool quiet = false;
};

// Asks the token for the facts in `asked`, each query once and in the
// table's order, and writes each fact as its query answers. Stops at the
// first query that fails: false, with zm_errno set.
bool print_facts(Output &out, zm_key *key, const FactSet &asked, FactStyle style);

}  // namespace zminfo

#endif
