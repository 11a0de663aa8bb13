// Reading zminfo's command line with getopt and its long options
// (options.h).
#include "options.h"

#include <array>
#include <string_view>
#include <utility>

namespace zminfo {

namespace {

// The leading '-' makes getopt hand non-option arguments back in place (as
// code 1), so they are skipped wherever they stand, whatever the
// environment says about argument order.
constexpr char optstring[] = "-asmn:HvtpqhV12iIc";

constexpr char usage[] =
    "Usage: zminfo [options]\n"
    "\n"
    "Options :\n"
    "\n"
    "\t-s        Get serial in decimal from Quastel\n"
    "\t-m        Get serial in modhex from Quastel\n"
    "\t-nkey     Read from nth key found\n"
    "\t-H        Get serial in hex from Quastel\n"
    "\t-v        Get version from Quastel\n"
    "\t-t        Get touchlevel from Quastel\n"
    "\t-1        Check if slot 1 is programmed\n"
    "\t-2        Check if slot 2 is programmed\n"
    "\t-p        Get programming sequence from Quastel\n"
    "\t-i        Get vendor id of Quastel\n"
    "\t-I        Get product id of Quastel\n"
    "\t-a        Get all information above\n"
    "\t-c        Get capabilities from Quastel\n"
    "\n"
    "\t-q        Only output information from Quastel\n"
    "\n"
    "\t-V        Get the tool version\n"
    "\t-h        help (this text)\n"
    "\n"
    "\n";
// The usage text is fixed byte for byte; its size catches a stray edit.
static_assert(sizeof(usage) - 1 == 673);

// --help adds these to the usage text; -h keeps to the usage text alone.
std::string long_usage() {
    return std::string("Long options :\n"
                       "\n"
                       "\t--list             List the tokens plugged in, one line each\n") +
           std::string(kSelectionUsage) +
           "\t--json             Print the facts, or the list, as JSON\n"
           "\t--help             help (this text)\n"
           "\n";
}

enum OwnCode : int { kList = kFirstCommandCode, kHelp };

// zminfo's own long options around the common ones, as --help lists them.
constexpr auto kLongOptions = [] {
    std::array<option, kCommonLongOptions.size() + 3> table{};  // the last stays zeroed
    size_t i = 0;
    table[i++] = {"list", no_argument, nullptr, kList};
    for (const option &common : kCommonLongOptions) table[i++] = common;
    table[i++] = {"help", no_argument, nullptr, kHelp};
    return table;
}();

// The letters that ask for one fact each, and whether -a asks for it too.
struct FactLetter {
    char letter;
    Fact fact;
    bool in_all;
};

constexpr std::array<FactLetter, kFactCount> kFactLetters = {{
    {'s', Fact::serial, true},
    {'m', Fact::serial_modhex, true},
    {'H', Fact::serial_hex, true},
    {'v', Fact::version, true},
    {'t', Fact::touch_level, true},
    {'p', Fact::programming_sequence, true},
    {'1', Fact::slot1_status, true},
    {'2', Fact::slot2_status, true},
    {'i', Fact::vendor_id, true},
    {'I', Fact::product_id, true},
    {'c', Fact::capabilities, false},
}};

constexpr bool letters_in_optstring() {
    const std::string_view letters = optstring;
    for (const FactLetter &f : kFactLetters)
        if (letters.find(f.letter) == std::string_view::npos) return false;
    const char index[] = {kIndexOption, ':', '\0'};
    return letters.find(index) != std::string_view::npos;
}
static_assert(letters_in_optstring());

const FactLetter *fact_letter(int code) {
    for (const FactLetter &f : kFactLetters)
        if (f.letter == code) return &f;
    return nullptr;
}

// A misused long option ends with this status, so that a script passing
// an empty or mistyped value sees the failure; the one-letter options keep
// status 0 for their misuse, as callers of old rely on.
constexpr int kLongMisuse = 2;

Reading ending(bool to_stdout, std::string text, int status = 0) {
    return {{}, Ending{to_stdout, std::move(text), status}};
}

// A word of the command line that the long options cannot take: said as
// getopt says its own, then the usage text.
Reading misuse(const char *program, const char *what) {
    return ending(false, std::string(program) + ": " + what + "\n" + usage, kLongMisuse);
}

// Whether the option getopt_long has just refused was of the long form:
// it leaves optopt 0 for a name it does not know (or an ambiguous one) and
// the option's code for a long option's missing or unwanted value.
bool long_form_refused() { return optopt == 0 || optopt >= kSerialNumberCode; }

}  // namespace

std::span<const option> long_option_table() { return kLongOptions; }

Reading read_options(int argc, char **argv) {
    Reading reading;
    Settings &s = reading.settings;
    optind = 0;  // getopt starts afresh
    int code;
    const char *refusal = nullptr;
    while ((code = next_own_option(argc, argv, optstring, kLongOptions.data(), s.common, &refusal,
                                   IndexForm::atoi)) != -1) {
        if (refusal != nullptr) return misuse(argv[0], refusal);
        if (const FactLetter *f = fact_letter(code)) {
            s.facts.set(static_cast<size_t>(f->fact));
            continue;
        }
        switch (code) {
        case 1: break;  // not an option: ignored
        case 'q': s.quiet = true; break;
        case 'a':
            for (const FactLetter &f : kFactLetters)
                if (f.in_all) s.facts.set(static_cast<size_t>(f.fact));
            break;
        case kList: s.list = true; break;
        case kHelp: return ending(true, usage + long_usage());
        case 'V': return {{}, version_ending()};
        case 'h': return ending(false, usage);
        default:  // getopt has already said what was wrong
            return ending(false, usage, long_form_refused() ? kLongMisuse : 0);
        }
    }
    // Said once every option is read, since either may come first.
    if (const char *conflict = common_conflict(s.common)) return misuse(argv[0], conflict);
    if (s.list && (s.facts.any() || chooses_key(s.common)))
        return misuse(argv[0], "--list takes no fact options, -n, --serial-number or --wait");
    if (!s.list && s.facts.none())
        return ending(false, std::string("You must give at least one option.\n") + usage);
    return reading;
}

}  // namespace zminfo
