#include "challenge_options.h"

#include <array>
#include <cstring>

namespace zminfo {

namespace {

// '+': the first word that is no option ends the options, so that a
// challenge given as text may begin with '-'. "-" alone is the challenge
// read from standard input.
constexpr char optstring[] = "+n:h";

constexpr char kHelp[] =
    "Usage: zmchallenge [options] CHALLENGE|-\n"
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
    "\t-h, --help         This text\n"
    "\n"
    "CHALLENGE is hex, an even number of digits, at most 64 bytes; - reads the\n"
    "challenge's bytes from standard input (at most 64), so that a secret\n"
    "challenge never shows on a command line. When the token asks for a touch,\n"
    "a line on standard error says so. Exit status: 0 answered, 1 the token or\n"
    "the USB failed, 2 a usage error, 128+N stopped by signal N.\n";

enum OwnCode : int { kSlot = kFirstCommandCode, kSize, kText, kRaw, kNoTouch, kHelpCode };

constexpr auto kLongOptions = [] {
    std::array<option, kCommonLongOptions.size() + 7> table{};  // the last stays zeroed
    size_t i = 0;
    table[i++] = {"slot", required_argument, nullptr, kSlot};
    table[i++] = {"size", required_argument, nullptr, kSize};
    table[i++] = {"text", no_argument, nullptr, kText};
    table[i++] = {"raw", no_argument, nullptr, kRaw};
    for (const option &common : kCommonLongOptions) table[i++] = common;
    table[i++] = {"no-touch", no_argument, nullptr, kNoTouch};
    table[i++] = {"help", no_argument, nullptr, kHelpCode};
    return table;
}();

constexpr int kUsageStatus = 2;

ChallengeReading ending(bool to_stdout, std::string text, int status) {
    return {{}, Ending{to_stdout, std::move(text), status}};
}

ChallengeReading misuse(const char *program, const std::string &fault) {
    return ending(false, usage_error(program, fault), kUsageStatus);
}

// The value of --slot or --size among the two it may take, else 0.
int one_of(const char *value, int first, int second) {
    for (int allowed : {first, second})
        if (std::strcmp(value, std::to_string(allowed).c_str()) == 0) return allowed;
    return 0;
}

}  // namespace

std::string usage_error(const char *program, const std::string &fault) {
    return std::string(program) + ": " + fault + "\ntry --help\n";
}

std::span<const option> challenge_option_table() { return kLongOptions; }

ChallengeReading read_challenge_options(int argc, char **argv) {
    ChallengeReading reading;
    ChallengeSettings &s = reading.settings;
    optind = 0;  // getopt starts afresh
    int code;
    const char *refusal = nullptr;
    while ((code = next_own_option(argc, argv, optstring, kLongOptions.data(), s.common,
                                   &refusal)) != -1) {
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
        case 'h':
        case kHelpCode:
            return ending(true, std::string(kHelp) + std::string(kSelectionUsage) + kHelpEnd, 0);
        default:  // getopt has said what was wrong
            return ending(false, "try --help\n", kUsageStatus);
        }
    }
    if (const char *conflict = common_conflict(s.common)) return misuse(argv[0], conflict);
    if (s.raw && s.common.json) return misuse(argv[0], "--raw and --json cannot go together");
    if (optind >= argc) return misuse(argv[0], "no CHALLENGE given (hex, or - for standard input)");
    if (optind + 1 < argc) return misuse(argv[0], "one CHALLENGE only");
    s.challenge = argv[optind];
    return reading;
}

}  // namespace zminfo
