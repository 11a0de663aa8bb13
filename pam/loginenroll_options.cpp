// Reading zmloginenroll's command line (loginenroll_options.h).
#include "loginenroll_options.h"

#include "login_record.h"

#include <array>
#include <cstring>
#include <string>

namespace zm::login {
namespace {

using zminfo::kFirstCommandCode;
using zminfo::kUsageStatus;
using Reading = zminfo::Parsed<LoginEnrolSettings>;

// -n takes a value, -h and -V none. -n has no case in the switch below, since the family's reading
// keeps it in the common options.
constexpr char optstring[] = "n:hV";

// The help is cut in two so that the family's kSelectionUsage can be printed between the halves,
// right after -n.
constexpr char kHelp[] =
    "Usage: zmloginenroll [options]\n"
    "       zmloginenroll --list [--json] [--file=PATH] [--user=NAME]\n"
    "       zmloginenroll --remove=SERIAL [--file=PATH] [--user=NAME]\n"
    "       zmloginenroll --test [--file=PATH] [--user=NAME] [--wait=SECONDS]\n"
    "\n"
    "Enrols the token for the user's logins with the PAM module pam_zemro.so:\n"
    "a record of the token's serial, a random challenge and a salted hash of\n"
    "the token's answer to it, added to the user's record file (by default\n"
    "~/.config/zemro/login, made with mode 0600 in folders of mode 0700).\n"
    "\n"
    "\t--slot=1|2          The token's slot that answers (default 2)\n"
    "\t--label=TEXT        A label for the token, at most 64 bytes\n"
    "\t--replace           Enrol a token whose serial is enrolled: its record\n"
    "\t                    is drawn anew\n"
    "\t--file=PATH         The record file, as the module's file= option: %u the\n"
    "\t                    user's name, %h the home folder, %% a percent sign\n"
    "\t                    (default %h/.config/zemro/login)\n"
    "\t--user=NAME         Whose records (default: the user running it); only\n"
    "\t                    root may name another user\n"
    "\t--json              Print what was done (or the list) as JSON\n"
    "\t-n N                Enrol the Nth key found, from 0 (default 0)\n";
constexpr char kHelpEnd[] =
    "\t--list              List the enrolled tokens: serial, slot and label\n"
    "\t--remove=SERIAL     Remove the record of the token with SERIAL\n"
    "\t--test              Log in as the PAM module would, without PAM, with\n"
    "\t                    an enrolled token present, and say which answered\n"
    "\t-V                  Print the tool's version\n"
    "\t-h, --help          This text\n"
    "\n"
    "Exit status: 0 done, 1 another failure (the serial is enrolled already,\n"
    "no record of SERIAL, the file refused or not written, another user named\n"
    "by a user other than root, a wrong answer), 2 a usage error, 3 no token\n"
    "present (with --test: no enrolled one, or none enrolled), 4 the token in\n"
    "use by another program, 5 no access to the token, 6 no touch given,\n"
    "128+N stopped by signal N. With --json a failure also prints\n"
    "{\"error\":\"...\",\"status\":N} on standard output.\n";

// These codes share one switch with the letters 'h' and 'V', so none may equal either.
enum OwnCode : int {
    kSlot = kFirstCommandCode,
    kLabel,
    kReplace,
    kFile,
    kUser,
    kList,
    kRemove,
    kTest,
    kHelpCode
};

// The 10 is the nine entries added here plus the zeroed one at which getopt_long stops looking. A
// further option needs a larger number: with 10 kept, a tenth entry would still compile but take
// the end mark's place.
constexpr auto kLongOptions = [] {
    std::array<option, zminfo::kCommonLongOptions.size() + 10> table{};  // the last stays zeroed
    size_t i = 0;
    table[i++] = {"slot", required_argument, nullptr, kSlot};
    table[i++] = {"label", required_argument, nullptr, kLabel};
    table[i++] = {"replace", no_argument, nullptr, kReplace};
    table[i++] = {"file", required_argument, nullptr, kFile};
    table[i++] = {"user", required_argument, nullptr, kUser};
    for (const option &common : zminfo::kCommonLongOptions) table[i++] = common;
    table[i++] = {"list", no_argument, nullptr, kList};
    table[i++] = {"remove", required_argument, nullptr, kRemove};
    table[i++] = {"test", no_argument, nullptr, kTest};
    table[i++] = {"help", no_argument, nullptr, kHelpCode};
    return table;
}();

// Whatever was read so far is dropped: the caller gets default settings beside the ending.
Reading misuse(const char *program, const char *fault) {
    return {{}, zminfo::usage_ending(program, fault)};
}

// What the options say together: nullptr, or why they cannot stand so.
const char *conflict(const LoginEnrolSettings &s, bool slot_given) {
    if (const char *common = zminfo::common_conflict(s.common)) return common;
    const bool enrolling = s.action == Action::enrol;
    // The slot's default is 2, so its value cannot tell whether --slot was given: --list --slot=2
    // is refused through slot_given alone.
    if (!enrolling && (slot_given || s.label || s.replace))
        return "--slot, --label and --replace go with an enrolment only";
    // A list reads just the file, --remove brings its own serial and a test tries the enrolled
    // tokens, so a selection would go unheeded there.
    if (!enrolling && (s.common.key_index_given || s.common.serial_number))
        return "-n and --serial-number go with an enrolment only";
    // A negative wait means none was given, so --list --wait=0 is refused too.
    if (s.common.wait_ms >= 0 && !enrolling && s.action != Action::test)
        return "--wait goes with an enrolment or --test";
    // Removal and test print plain text whatever run.json says.
    if (s.common.json && !enrolling && s.action != Action::list)
        return "--json goes with an enrolment or --list";
    // Only an enrolment gets here with a label. --label= gives an empty string, not nullptr, so it
    // is checked as well.
    if (s.label && !label_allowed(s.label))
        return "--label takes 1 to 64 bytes and no control character";
    // An empty name is not nullptr, so find_target would look it up instead of taking the caller.
    if (s.user && *s.user == '\0') return "--user takes a user's name";
    return nullptr;
}

}  // namespace

// The span takes in the zeroed last entry, whose name is null; whoever walks it must expect that.
std::span<const option> login_enrol_option_table() { return kLongOptions; }

// A bad option ends the reading at once, even with --help on the line. Help, then version, come
// before the checks on how options combine, so --list --test --help prints the help. getopt's
// state is global, so two threads must not read at once.
Reading read_login_enrol_options(int argc, char **argv) {
    Reading reading;
    LoginEnrolSettings &s = reading.settings;
    // Zero rather than 1 makes glibc also forget its place inside a group of short options, which
    // an earlier reading that returned midway may have left.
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
            // The whole text is compared, so "12" or "" is refused and the first character alone
            // gives the number: '2' - '0' is 2.
            if (std::strcmp(optarg, "1") != 0 && std::strcmp(optarg, "2") != 0)
                return misuse(argv[0], "--slot is 1 or 2");
            s.slot = optarg[0] - '0';
            slot_given = true;
            break;
        // The settings point into argv and own no text, so argv must outlive them.
        case kLabel: s.label = optarg; break;
        case kReplace: s.replace = true; break;
        case kFile: s.file = optarg; break;
        case kUser: s.user = optarg; break;
        // Actions are counted, not just noted, so even --list --list makes 2 and is refused.
        case kList: s.action = Action::list, ++actions; break;
        case kTest: s.action = Action::test, ++actions; break;
        case kRemove:
            // The test is whether a number was read, not its value, so serial 0 can be removed.
            if (const auto serial = zminfo::serial_number(optarg))
                s.remove_serial = *serial;
            else
                return misuse(argv[0], "--remove takes a serial number, 0 to 4294967295");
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
    // This goes before conflict(), which sees only the last action named.
    if (actions > 1) return misuse(argv[0], "one of --list, --remove and --test at most");
    if (const char *fault = conflict(s, slot_given)) return misuse(argv[0], fault);
    // getopt moves operands behind the options: "x --list" ends with optind 2 and argc 3, so x is
    // refused.
    if (optind < argc) return misuse(argv[0], "no operand is taken");
    return reading;
}

}  // namespace zm::login
