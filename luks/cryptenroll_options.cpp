// Reading zmcryptenroll's command line (cryptenroll_options.h).
#include "cryptenroll_options.h"

#include "token_record.h"

#include <array>
#include <cstring>
#include <string>

namespace zm::luks {
namespace {

using zminfo::kFirstCommandCode;
using zminfo::kUsageStatus;
using Reading = zminfo::Parsed<EnrolSettings>;

// The switch in read_enrol_options has cases for h and V but none for n: the shared
// next_own_option has to take -n itself, or it would end as a usage error.
constexpr char optstring[] = "n:hV";

// The help is in two halves because read_enrol_options puts the shared kSelectionUsage between
// them. Its numbers are plain text: a change of the default slot in EnrolSettings or of
// kMaxLabelSize has to be made here by hand as well.
constexpr char kHelp[] =
    "Usage: zmcryptenroll [options] DEVICE\n"
    "       zmcryptenroll --list [--json] DEVICE\n"
    "       zmcryptenroll --remove=SERIAL [--unlock-key-file=FILE] DEVICE\n"
    "       zmcryptenroll --test [--pin] DEVICE\n"
    "\n"
    "Enrols the token into the LUKS2 header of DEVICE (a block device or an\n"
    "image file): a new keyslot that the token's answer to a challenge opens,\n"
    "and a token of type \"zemro\" naming it, which the cryptsetup plug-in\n"
    "uses to unlock DEVICE. The passphrase of a keyslot already there is asked\n"
    "for first (on the terminal, or one line of standard input when it is\n"
    "not a terminal); the new keyslot takes that keyslot's key derivation.\n"
    "\n"
    "\t--slot=1|2              The token's slot that answers (default 2)\n"
    "\t--pin                   Mix a PIN in, asked twice (with --test: once);\n"
    "\t                        from two lines of standard input when it is not\n"
    "\t                        a terminal and --unlock-key-file is given\n"
    "\t--label=TEXT            A label for the token, at most 64 bytes\n"
    "\t--unlock-key-file=FILE  The unlock passphrase is FILE's bytes\n"
    "\t--replace               Enrol a token whose serial is enrolled: the old\n"
    "\t                        token and keyslot go once the new ones are in\n"
    "\t--json                  Print what was done (or the list) as JSON\n"
    "\t-n N                    Enrol the Nth key found, from 0 (default 0)\n";
constexpr char kHelpEnd[] =
    "\t--list                  List the enrolled tokens: token, keyslot, serial,\n"
    "\t                        slot, PIN and label\n"
    "\t--remove=SERIAL         Remove the token of SERIAL and its keyslot,\n"
    "\t                        unless it is the last keyslot; a passphrase of\n"
    "\t                        another keyslot is asked for first\n"
    "\t--test                  Unlock DEVICE without activating it, with each\n"
    "\t                        enrolled token present, and say which did\n"
    "\t-V                      Print the tool's version\n"
    "\t-h, --help              This text\n"
    "\n"
    "Exit status: 0 done, 1 another failure (the unlock passphrase opened no\n"
    "keyslot, the serial is enrolled already, the last keyslot, no token\n"
    "unlocked, the header could not be read or written), 2 a usage error,\n"
    "3 no token present (with --test: no enrolled one), 4 the token in use by\n"
    "another program, 5 no access to the token, 6 no touch given, 128+N\n"
    "stopped by signal N. With --json a failure also prints\n"
    "{\"error\":\"...\",\"status\":N} on standard output.\n";

// Numbered upward from kFirstCommandCode so that one switch can tell these from the letters of the
// short options. A clash with 'h' or 'V' would not compile, since both are cases of that switch.
enum OwnCode : int {
    kSlot = kFirstCommandCode,
    kPin,
    kLabel,
    kUnlockKeyFile,
    kReplace,
    kList,
    kRemove,
    kTest,
    kHelpCode
};

// The 10 is the nine entries of this command plus the zeroed one by which getopt_long knows the
// end. A new option needs it raised: a tenth entry would otherwise take the place of the zeroed
// one, and the search for an unknown name would run past the table.
constexpr auto kLongOptions = [] {
    std::array<option, zminfo::kCommonLongOptions.size() + 10> table{};  // the last stays zeroed
    size_t i = 0;
    table[i++] = {"slot", required_argument, nullptr, kSlot};
    table[i++] = {"pin", no_argument, nullptr, kPin};
    table[i++] = {"label", required_argument, nullptr, kLabel};
    table[i++] = {"unlock-key-file", required_argument, nullptr, kUnlockKeyFile};
    table[i++] = {"replace", no_argument, nullptr, kReplace};
    for (const option &common : zminfo::kCommonLongOptions) table[i++] = common;
    table[i++] = {"list", no_argument, nullptr, kList};
    table[i++] = {"remove", required_argument, nullptr, kRemove};
    table[i++] = {"test", no_argument, nullptr, kTest};
    table[i++] = {"help", no_argument, nullptr, kHelpCode};
    return table;
}();

// The settings go back empty beside the ending, so nothing read before the fault reaches the
// caller.
Reading misuse(const char *program, const char *fault) {
    return {{}, zminfo::usage_ending(program, fault)};
}

// What the options say together: nullptr, or why they cannot stand so.
const char *conflict(const EnrolSettings &s, bool slot_given) {
    if (const char *common = zminfo::common_conflict(s.common)) return common;
    const bool enrolling = s.action == Action::enrol;
    // slot_given is needed because s.slot is 2 by default: from the settings alone, --list
    // --slot=2 looks the same as --list. The label is tested as a pointer, so an empty --label=
    // counts as given too.
    if (!enrolling && (slot_given || s.label || s.replace))
        return "--slot, --label and --replace go with an enrolment only";
    if (!enrolling && zminfo::chooses_key(s.common))
        return "-n, --serial-number and --wait go with an enrolment only";
    if (s.pin && s.action != Action::enrol && s.action != Action::test)
        return "--pin goes with an enrolment or --test";
    if (s.unlock_key_file && s.action != Action::enrol && s.action != Action::remove)
        return "--unlock-key-file goes with an enrolment or --remove";
    if (s.common.json && s.action != Action::enrol && s.action != Action::list)
        return "--json goes with an enrolment or --list";
    // strlen counts bytes, not characters: 32 letters of two bytes each just fit, 33 do not.
    // Whether the text is printable UTF-8 is not looked at here; parse_token refuses a label that
    // is not.
    if (s.label && std::strlen(s.label) > kMaxLabelSize) return "--label takes at most 64 bytes";
    return nullptr;
}

}  // namespace

// The span takes in the zeroed last entry, so whoever walks it must expect one option whose name
// is null.
std::span<const option> enrol_option_table() { return kLongOptions; }

// A fault within one option ends the reading at once, while faults between options wait until all
// are read. So --slot=3 --help is a usage error, but --list --test --help prints the help. The
// label, file and device in the settings point into argv, which must outlive them.
Reading read_enrol_options(int argc, char **argv) {
    Reading reading;
    EnrolSettings &s = reading.settings;
    // With glibc, 0 also resets the place kept inside a cluster of short options, which 1 would
    // not, so a second call in one process does not go on where the first stopped.
    optind = 0;  // getopt starts afresh
    int code;
    const char *refusal = nullptr;
    bool help = false, version = false, slot_given = false;
    int actions = 0;
    while ((code = zminfo::next_own_option(argc, argv, optstring, kLongOptions.data(), s.common,
                                           &refusal, zminfo::IndexForm::digits)) != -1) {
        if (refusal != nullptr) return misuse(argv[0], refusal);
        switch (code) {
        case kSlot:
            // The whole text is compared, so "12" or "02" is refused and the one character left
            // can be turned into its number: '2' - '0' is 2.
            if (std::strcmp(optarg, "1") != 0 && std::strcmp(optarg, "2") != 0)
                return misuse(argv[0], "--slot is 1 or 2");
            s.slot = optarg[0] - '0';
            slot_given = true;
            break;
        case kPin: s.pin = true; break;
        case kLabel: s.label = optarg; break;
        case kUnlockKeyFile: s.unlock_key_file = optarg; break;
        case kReplace: s.replace = true; break;
        // The actions are counted, not just stored, so a second one is noticed even when it is the
        // same: --list --list is refused. Other options given twice simply keep the last value.
        case kList: s.action = Action::list, ++actions; break;
        case kTest: s.action = Action::test, ++actions; break;
        case kRemove:
            // 0 stands both for text that is no serial number and for the serial 0, which no
            // usable record has: parse_token takes serials from 1.
            if ((s.remove_serial = zminfo::serial_number(optarg).value_or(0)) == 0)
                return misuse(argv[0], "--remove takes a serial number, 1 to 4294967295");
            s.action = Action::remove, ++actions;
            break;
        case 'h':
        case kHelpCode: help = true; break;
        case 'V': version = true; break;
        default:  // getopt has said what was wrong
            return {{}, zminfo::Ending{false, "try --help\n", kUsageStatus}};
        }
    }
    if (help)
        return {{},
                zminfo::help_ending(std::string(kHelp) + std::string(zminfo::kSelectionUsage) +
                                    kHelpEnd)};
    if (version) return {{}, zminfo::version_ending()};
    // This comes before conflict, since s.action holds only the last action given and the other
    // options would be judged by that one alone.
    if (actions > 1) return misuse(argv[0], "one of --list, --remove and --test at most");
    if (const char *fault = conflict(s, slot_given)) return misuse(argv[0], fault);
    // optind is now at the first argument that is no option. For "zmcryptenroll --list disk.img"
    // argc is 3 and optind 2, so both tests pass and argv[2] is the device.
    if (optind >= argc) return misuse(argv[0], "no DEVICE given");
    if (optind + 1 < argc) return misuse(argv[0], "one DEVICE only");
    s.device = argv[optind];
    return reading;
}

}  // namespace zm::luks
