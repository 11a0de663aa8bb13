// The options every command of the zminfo family takes: which token (-n,
// --serial-number), how long to wait for it (--wait), and JSON output
// (--json). A command takes its options through next_own_option, which
// reads these on the way and hands back only the command's own, so that
// these are read, refused and described once.
#ifndef ZMINFO_COMMON_OPTIONS_H
#define ZMINFO_COMMON_OPTIONS_H

#include "zemro.h"

#include <getopt.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zminfo {

struct CommonOptions {
    int key_index = 0;
    bool key_index_given = false;
    std::optional<uint32_t> serial_number;  // --serial-number: chosen by serial, not index
    long long wait_ms = -1;                 // --wait, or -1: one try only
    bool json = false;
};

// The short option that takes a token's index; a command's optstring has it
// as "n:".
inline constexpr char kIndexOption = 'n';

// Codes of the long options, apart from every short option's character; a
// command numbers its own long options from kFirstCommandCode on.
enum CommonCode : int { kSerialNumberCode = 256, kWaitCode, kJsonCode, kFirstCommandCode };

// The entries for a command's getopt_long table.
inline constexpr std::array<option, 3> kCommonLongOptions = {{
    {"serial-number", required_argument, nullptr, kSerialNumberCode},
    {"wait", required_argument, nullptr, kWaitCode},
    {"json", no_argument, nullptr, kJsonCode},
}};

// The lines of a command's help text for --serial-number and --wait;
// --json's line says what that command prints.
inline constexpr std::string_view kSelectionUsage =
    "\t--serial-number=N  Read from the key with serial number N (not with -n)\n"
    "\t--wait=SECONDS     Wait up to SECONDS for the key to be plugged in and free\n";

// How -n's value is read: as atoi reads it (zminfo, as callers of old
// rely on: "abc" is 0), or as digits alone, anything else refused (the
// family's newer commands).
enum class IndexForm { atoi, digits };

// getopt_long's next option that is not one of these, or -1 at the end;
// these are read into options on the way. A refused value stops the loop
// there: *refusal says why (and is null otherwise).
int next_own_option(int argc, char **argv, const char *optstring, const option *table,
                    CommonOptions &options, const char **refusal, IndexForm index_form);

// A serial number as --serial-number reads it: a whole decimal number of
// at most 32 bits, digits only; nullopt for anything else.
std::optional<uint32_t> serial_number(const char *text);

// Seconds as digits with an optional fraction ("2", "0.5"), in whole
// milliseconds (finer digits are dropped); -1 for anything else or beyond
// most_ms. --wait's reading, for a command's own waits too.
long long seconds_in_ms(const char *text, long long most_ms);

// Whether the options choose a token or a wait, for commands that work on
// no one token.
bool chooses_key(const CommonOptions &options);

// Said once every option is read, since either of two may come first:
// nullptr, or why the options cannot stand together.
const char *common_conflict(const CommonOptions &options);

// Opens the chosen token; with --wait, by the library's waiting open,
// which tries again after each failure until the time is up. The last
// try's error stays in zm_errno.
zm_key *open_selected(const CommonOptions &options);

}  // namespace zminfo

#endif
