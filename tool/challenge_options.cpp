// Reading zmchallenge's command line (challenge_options.h).
#include "challenge_options.h"

#include <array>
#include <cstring>

namespace zminfo {

namespace {

// '+': the first word that is no option ends the options. "-" alone is the
// challenge read from standard input; after "--" it is the challenge
// itself, as is a text that begins with '-'.
constexpr char optstring[] = "+n:hV";

constexpr char kHelp[] =
    "Usage: zmchallenge [options] [--] CHALLENGE|-\n"
    "\n"
    "Sends CHALLENGE to a slot of the token and prints the answer as one line\n"
    "of lower-case hex.\n"
    "\n"
    "\t--slot=1|2         The slot that answers (default 2)\n"
    "\t--size=20|16       The answer: 20 bytes (HMAC-SHA1, the default) or 16\n"
    "\t                   (one block)\n"
    "\t--text             CHALLENGE is text: its bytes as given, not hex\n"
    "\t--raw              Write the answer's bytes as they are, not hex\n"
    "\t--json             Print {\"slot\":2,\"size\":20,\"response\":\"...\"}\n"
    "\t-n N               Ask the Nth key found, from 0 (default 0)\n";
constexpr char kHelpEnd[] =
    "\t--no-touch         Fail at once when the token asks for a touch\n"
    "\t--timeout=SECONDS  Wait up to SECONDS (at most 256) for a touch, not 257\n"
    "\t-V                 Print the tool's version\n"
    "\t-h, --help         This text\n"
    "\t--                 Ends the options: a CHALLENGE after it may begin\n"
    "\t                   with '-', and - is then the text or hex \"-\"\n"
    "\n"
    "CHALLENGE is hex, an even number of digits, at most 64 bytes; - reads the\n"
    "challenge's bytes from standard input (at most 64), so that a secret\n"
    "challenge never shows on a command line. The token never sees zero bytes\n"
    "at the end of a challenge: 01 and 0100 get the same answer, and a line on\n"
    "standard error warns of one; echo's newline is part of the challenge read\n"
    "from standard input (use printf). When the token asks for a touch, a line\n"
    "on standard error says so.\n"
    "\n"
    "Exit status: 0 answered (also when the token was not closed cleanly\n"
    "afterwards: a line says so), 1 another failure (USB, protocol), 2 a usage\n"
    "error, 3 no token present, 4 the token in use by another program, 5 no\n"
    "access to the token, 6 no touch given (refused with --no-touch, or timed\n"
    "out), 128+N stopped by signal N. With --json a failure also prints\n"
    "{\"error\":\"...\",\"status\":N} on standard output.\n";

enum OwnCode : int { kSlot = kFirstCommandCode, kSize, kText, kRaw, kNoTouch, kTimeout, kHelpCode };

constexpr auto kLongOptions = [] {
    std::array<option, kCommonLongOptions.size() + 8> table{};  // the last stays zeroed
    size_t i = 0;
    table[i++] = {"slot", required_argument, nullptr, kSlot};
    table[i++] = {"size", required_argument, nullptr, kSize};
    table[i++] = {"text", no_argument, nullptr, kText};
    table[i++] = {"raw", no_argument, nullptr, kRaw};
    for (const option &common : kCommonLongOptions) table[i++] = common;
    table[i++] = {"no-touch", no_argument, nullptr, kNoTouch};
    table[i++] = {"timeout", required_argument, nullptr, kTimeout};
    table[i++] = {"help", no_argument, nullptr, kHelpCode};
    return table;
}();

using Reading = Parsed<ChallengeSettings>;

Reading misuse(const char *program, const char *fault) {
    return {{}, usage_ending(program, fault)};
}

// The value of --slot or --size among the two it may take, else 0.
int one_of(const char *value, int first, int second) {
    for (int allowed : {first, second})
        if (std::strcmp(value, std::to_string(allowed).c_str()) == 0) return allowed;
    return 0;
}

}  // namespace

std::span<const option> challenge_option_table() { return kLongOptions; }

Reading read_challenge_options(int argc, char **argv) {
    Reading reading;
    ChallengeSettings &s = reading.settings;
    s.invoked_as = argv[0];
    optind = 0;  // getopt starts afresh
    int code;
    const char *refusal = nullptr;
    // The options are judged whole before any is acted on: a word with a
    // letter that is no option is a misuse, whatever letters came before
    // it ("-hunter2" is no request for help).
    bool help = false;
    bool version = false;
    while ((code = next_own_option(argc, argv, optstring, kLongOptions.data(), s.common, &refusal,
                                   IndexForm::digits)) != -1) {
        if (refusal != nullptr) return misuse(argv[0], refusal);
        switch (code) {
        case kSlot:
            if ((s.slot = one_of(optarg, 1, 2)) == 0) return misuse(argv[0], "--slot is 1 or 2");
            break;
        case kSize:
            if ((s.size = one_of(optarg, 20, 16)) == 0)
                return misuse(argv[0], "--size is 20 or 16");
            break;
        case kText: s.text = true; break;
        case kRaw: s.raw = true; break;
        case kNoTouch: s.no_touch = true; break;
        case kTimeout: {
            const long long ms = seconds_in_ms(optarg, ZM_TOUCH_EXTENSION_MS);
            if (ms < 0) return misuse(argv[0], "--timeout takes seconds up to 256, such as 15");
            s.touch_wait_ms = static_cast<unsigned int>(ms);
            break;
        }
        case 'h':
        case kHelpCode: help = true; break;
        case 'V': version = true; break;
        default:  // getopt has said what was wrong
            return {{}, Ending{false, "try --help\n", kUsageStatus}};
        }
    }
    if (help)
        return {{}, help_ending(std::string(kHelp) + std::string(kSelectionUsage) + kHelpEnd)};
    if (version) return {{}, version_ending()};
    if (const char *conflict = common_conflict(s.common)) return misuse(argv[0], conflict);
    if (s.no_touch && s.touch_wait_ms)
        return misuse(argv[0], "--no-touch and --timeout cannot go together");
    if (s.raw && s.common.json) return misuse(argv[0], "--raw and --json cannot go together");
    if (optind >= argc) return misuse(argv[0], "no CHALLENGE given (hex, or - for standard input)");
    if (optind + 1 < argc) return misuse(argv[0], "one CHALLENGE only");
    s.challenge = argv[optind];
    // Every option that takes a value refuses "--", so one before the
    // challenge is the end of the options.
    s.after_dashes = optind > 1 && std::strcmp(argv[optind - 1], "--") == 0;
    return reading;
}

}  // namespace zminfo
