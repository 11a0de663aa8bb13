// zminfo's argument handling over arbitrary argument vectors. The tool's
// parts are linked in and each run calls zminfo_run, which returns the exit
// status; its standard output and error are captured in memory. The bus is
// the scripted libusb stand-in with emulated tokens behind it.
//
// Each run is compared, byte for byte where the output is fixed, with what
// the tool's options promise, worked out here by reading the arguments the
// way getopt does.
//
// The long options are read as getopt_long reads them, by the names and
// arguments in the tool's own table; what each means is said here. Skipped,
// and left to the process tests: a run that --wait would make sleep (a
// token it cannot open), since the fuzzer must not stall, and one that
// opens by serial among tokens (see below).
//
// Input: one byte that picks the bus (a good one with three tokens and
// another device, one whose libusb does not start, one whose device list
// fails, an empty one), then the arguments, separated by NUL bytes.
#include "token.h"  // zmemu::Token
#include "../tests/expected_usage.h"
#include "fuzz_support.h"
#include "options.h"  // long_option_table
#include "run.h"
#include "scripted_libusb.h"
#include "zemro.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::array<int, ZM_PRIMARY_PRODUCT_COUNT> kPrimary = ZM_PRIMARY_PRODUCT_IDS;
constexpr std::array<int, ZM_SECONDARY_PRODUCT_COUNT> kSecondary = ZM_SECONDARY_PRODUCT_IDS;

// The tokens of the good bus, in list order after one device that is no
// token. Token B's capabilities claim 256 bytes where 245 arrive.
struct TokenFacts {
    uint16_t product;
    zmemu::TokenOptions options;
};

std::vector<uint8_t> long_capabilities() {
    std::vector<uint8_t> caps(245);
    caps[0] = 0xFF;
    for (size_t i = 1; i < caps.size(); ++i) caps[i] = static_cast<uint8_t>(i * 7);
    return caps;
}

// Made once, out of line: GCC 12 at -O2 takes the default capabilities'
// initializer list for uninitialised when TokenOptions is built inline.
[[gnu::noinline]] zmemu::TokenOptions default_options() { return {}; }

std::vector<TokenFacts> good_tokens() {
    zmemu::TokenOptions a = default_options();  // serial 1234567, firmware 3.4.0
    zmemu::TokenOptions b = default_options();
    b.serial = 291;
    b.version = {1, 2, 3};
    b.pgm_seq = 0;
    b.touch_level = 0xFFFE;
    b.capabilities = long_capabilities();
    zmemu::TokenOptions c = default_options();
    c.serial = 4096;
    return {{static_cast<uint16_t>(kPrimary[0]), a},
            {static_cast<uint16_t>(kPrimary[3]), b},
            {static_cast<uint16_t>(kSecondary[0]), c}};
}

class Tokens : public scripted::Responder {
public:
    explicit Tokens(const std::vector<TokenFacts> &facts) {
        for (const auto &f : facts) tokens_.emplace_back(f.options);
    }
    // Device 0 is no token; the bus never opens it.
    scripted::Report send(size_t device) override { return tokens_.at(device - 1).send(); }
    void receive(size_t device, const scripted::Report &report) override {
        tokens_.at(device - 1).receive(report);
    }

private:
    std::vector<zmemu::Token> tokens_;
};

// ---------------------------------------------------------------------
// What the arguments ask for.

struct Selection {
    bool dec = false, modhex = false, hex = false, version = false, touch = false, pgm = false,
         slot1 = false, slot2 = false, vid = false, pid = false, caps = false, quiet = false;
    int index = 0;
    bool index_given = false, list = false, json = false;
    std::optional<uint32_t> serial;
    bool wait = false;
    bool any() const {
        return dec || modhex || hex || version || touch || pgm || slot1 || slot2 || vid || pid ||
               caps;
    }
};

// bad_long: a long option unknown, with a value it does not take or without
// one it needs (getopt_long's diagnostic); misuse: a value or a combination
// the tool refuses (its own).
enum class Ending { run, version, help, bad_option, missing_argument, long_help, bad_long, misuse };

// atoi's reading of -n's value, saturating beyond int.
int index_of(const char *text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        if (value <= INT_MAX + 1LL) value = value * 10 + (*text - '0');
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// --serial-number's value: digits only, below 2^32, leading zeros or not.
std::optional<uint32_t> serial_of(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const size_t first = text.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    if (text.size() - first > 10) return std::nullopt;
    const unsigned long long value = std::stoull(text.substr(first));
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

// --wait's value: digits, or digits with a fraction, up to INT_MAX ms.
bool wait_valid(const std::string &text) {
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (whole.empty() && fraction.empty()) return false;
    if ((whole + fraction).find_first_not_of("0123456789") != std::string::npos) return false;
    const size_t first = whole.find_first_not_of('0');
    if (first == std::string::npos) return true;
    const std::string digits = whole.substr(first);
    if (digits.size() > 7) return false;  // seconds in INT_MAX ms: 2147483.647
    return std::stoll(digits) * 1000 + (fraction.empty() ? 0 : (fraction[0] - '0') * 100 +
        (fraction.size() > 1 ? (fraction[1] - '0') * 10 : 0) +
        (fraction.size() > 2 ? fraction[2] - '0' : 0)) <= INT_MAX;
}

// One long option at args[i] (it may take the next word as its value).
Ending read_long(const std::vector<std::string> &args, size_t &i, Selection &s) {
    const std::string &a = args[i];
    const size_t eq = a.find('=');
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const option *match = nullptr;
    int matches = 0;
    for (const option &o : zminfo::long_option_table()) {
        if (o.name == nullptr) break;
        if (name == o.name) {
            match = &o;
            matches = 1;
            break;
        }
        if (std::string_view(o.name).substr(0, name.size()) == name) {
            match = &o;
            ++matches;
        }
    }
    if (matches != 1) return Ending::bad_long;
    const std::string_view chosen = match->name;
    const bool takes_value = match->has_arg == required_argument;
    if (!takes_value) {
        if (eq != std::string::npos) return Ending::bad_long;
        if (chosen == "help") return Ending::long_help;
        (chosen == "list" ? s.list : s.json) = true;
        return Ending::run;
    }
    std::string value;
    if (eq != std::string::npos)
        value = a.substr(eq + 1);
    else if (i + 1 < args.size())
        value = args[++i];
    else
        return Ending::bad_long;
    if (chosen == "wait") {
        if (!wait_valid(value)) return Ending::misuse;
        s.wait = true;
    } else {
        s.serial = serial_of(value);
        if (!s.serial) return Ending::misuse;
    }
    return Ending::run;
}

// The words in order: short options grouped or not, long ones, "--" ends
// them, other words skipped.
Ending read_words(const std::vector<std::string> &args, Selection &s, char &bad) {
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") break;
        if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            const Ending ending = read_long(args, i, s);
            if (ending != Ending::run) return ending;
            continue;
        }
        if (a.size() < 2 || a[0] != '-') continue;
        for (size_t j = 1; j < a.size(); ++j) {
            const char ch = a[j];
            switch (ch) {
                case 's': s.dec = true; break;
                case 'm': s.modhex = true; break;
                case 'H': s.hex = true; break;
                case 'v': s.version = true; break;
                case 't': s.touch = true; break;
                case 'p': s.pgm = true; break;
                case '1': s.slot1 = true; break;
                case '2': s.slot2 = true; break;
                case 'i': s.vid = true; break;
                case 'I': s.pid = true; break;
                case 'c': s.caps = true; break;
                case 'q': s.quiet = true; break;
                case 'a':
                    s.dec = s.modhex = s.hex = s.version = s.touch = s.pgm = s.slot1 = s.slot2 =
                        s.vid = s.pid = true;
                    break;
                case 'V': return Ending::version;
                case 'h': return Ending::help;
                case 'n':
                    if (j + 1 < a.size()) {
                        s.index = index_of(a.c_str() + j + 1);
                    } else if (i + 1 < args.size()) {
                        s.index = index_of(args[++i].c_str());
                    } else {
                        bad = 'n';
                        return Ending::missing_argument;
                    }
                    s.index_given = true;
                    j = a.size();
                    break;
                default: bad = ch; return Ending::bad_option;
            }
        }
    }
    return Ending::run;
}


// Options are read in order, grouped or not; "--" ends them, other words
// are skipped; -V, -h, --help and a bad option or value end the program
// where they stand; choosing the key twice, or --list with what it does
// not take, once all are read.
Ending read_arguments(const std::vector<std::string> &args, Selection &s, char &bad) {
    const Ending ending = read_words(args, s, bad);
    if (ending != Ending::run) return ending;
    if (s.serial && s.index_given) return Ending::misuse;
    if (s.list && (s.any() || s.index_given || s.serial || s.wait)) return Ending::misuse;
    return Ending::run;
}

// One fact as the tool gives it: its text line's label and value, and
// whether JSON has it as a number.
struct Fact {
    const char *label;
    std::string value;
    bool number;
};

std::vector<Fact> facts(const Selection &s, const TokenFacts &t) {
    const zmemu::TokenOptions &o = t.options;
    char text[64];
    std::snprintf(text, sizeof text, "%x", o.serial);
    std::string hex = text;
    if (hex.size() % 2 != 0) hex = "0" + hex;
    std::string modhex;
    for (char d : hex) modhex += "cbdefghijklnrtuv"[std::string_view("0123456789abcdef").find(d)];
    std::vector<Fact> out;
    if (s.dec) out.push_back({"serial: ", std::to_string(o.serial), true});
    if (s.hex) out.push_back({"serial_hex: ", hex, false});
    if (s.modhex) out.push_back({"serial_modhex: ", modhex, false});
    if (s.version)
        out.push_back({"version: ",
                       std::to_string(o.version[0]) + "." + std::to_string(o.version[1]) + "." +
                           std::to_string(o.version[2]),
                       false});
    if (s.touch) out.push_back({"touch_level: ", std::to_string(o.touch_level), true});
    if (s.pgm) out.push_back({"programming_sequence: ", std::to_string(o.pgm_seq), true});
    if (s.slot1)
        out.push_back({"slot1_status: ",
                       std::to_string((o.touch_level & ZM_TOUCH_SLOT1_PROGRAMMED) != 0), true});
    if (s.slot2)
        out.push_back({"slot2_status: ",
                       std::to_string((o.touch_level & ZM_TOUCH_SLOT2_PROGRAMMED) != 0), true});
    const int vendor = t.product == kSecondary[0] ? ZM_SECONDARY_VENDOR_ID : ZM_PRIMARY_VENDOR_ID;
    std::snprintf(text, sizeof text, "%x", vendor);
    if (s.vid) out.push_back({"vendor_id: ", text, false});
    std::snprintf(text, sizeof text, "%x", t.product);
    if (s.pid) out.push_back({"product_id: ", text, false});
    if (s.caps) {
        // As many bytes as the first says, plus it; zeros past the answer.
        std::vector<uint8_t> answer(256, 0);
        std::copy(o.capabilities.begin(), o.capabilities.end(), answer.begin());
        answer.resize(answer[0] + 1u);
        out.push_back({"capabilities: ", fuzz::hex(answer), false});
    }
    return out;
}

// The facts as the tool prints them: lines, or one JSON object.
std::string printed(const Selection &s, const std::vector<Fact> &facts) {
    std::string out;
    if (!s.json) {
        for (const Fact &f : facts) out += (s.quiet ? "" : f.label) + f.value + "\n";
        return out;
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const Fact &f : facts) {
        const std::string key = std::string(f.label).substr(0, std::strlen(f.label) - 2);
        if (f.number)
            object[key] = std::stoull(f.value);
        else
            object[key] = f.value;
    }
    return object.dump() + "\n";
}

struct Run {
    std::string out;
    std::string err;
    int status = -1;
};

Run run_tool(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    char *out_text = nullptr;
    char *err_text = nullptr;
    size_t out_size = 0;
    size_t err_size = 0;
    FILE *const saved_out = stdout;
    FILE *const saved_err = stderr;
    stdout = open_memstream(&out_text, &out_size);
    stderr = open_memstream(&err_text, &err_size);
    FUZZ_CHECK(stdout != nullptr && stderr != nullptr, "open_memstream");

    const int status = zminfo_run(static_cast<int>(argv.size() - 1), argv.data());
    // The tool closes its standard output on every way out.
    std::fclose(stderr);
    stdout = saved_out;
    stderr = saved_err;
    Run r{std::string(out_text, out_size), std::string(err_text, err_size), status};
    std::free(out_text);
    std::free(err_text);
    return r;
}

std::string shown(const std::vector<std::string> &args) {
    std::string text;
    for (const auto &a : args) text += "[" + a + "]";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    fuzz::Input in(data, size);
    const uint8_t variant = in.u8() % 4;
    std::vector<std::string> args = {"zminfo"};
    std::string word;
    const std::vector<uint8_t> words = in.rest();
    for (uint8_t b : words) {
        if (b == 0) {
            args.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(b);
        }
    }
    args.push_back(word);
    if (args.size() > 64) return 0;

    // The buses: good, libusb that does not start, a list that fails, empty.
    const std::vector<TokenFacts> tokens = good_tokens();
    scripted::Bus bus;
    if (variant == 0) {
        bus.devices.push_back({0x1d6b, 0x0002, 0});
        for (const auto &t : tokens)
            bus.devices.push_back(
                {static_cast<uint16_t>(t.product == kSecondary[0] ? ZM_SECONDARY_VENDOR_ID
                                                                  : ZM_PRIMARY_VENDOR_ID),
                 t.product, 0});
        bus.list_result = static_cast<long>(bus.devices.size());
    }
    if (variant == 1) bus.init_result = -1;
    if (variant == 2) bus.list_result = -1;
    Tokens responder(tokens);
    scripted::load(bus, &responder);

    Selection s;
    char bad = 0;
    const Ending ending = read_arguments(args, s, bad);
    // The token the options choose, when the bus has it.
    const TokenFacts *chosen = nullptr;
    if (variant == 0 && !s.serial && (s.index == 0 || s.index == 1))
        chosen = &tokens[static_cast<size_t>(s.index)];
    for (const auto &t : tokens)
        if (variant == 0 && s.serial && t.options.serial == *s.serial) chosen = &t;
    const bool runs = ending == Ending::run && (s.any() || s.list);
    if (runs && s.wait && !s.list && variant != 1 && chosen == nullptr) return 0;  // would sleep
    // An open by serial keeps its match open while it asks the other tokens,
    // and the stand-in holds one device open at a time: the process tests
    // cover it.
    if (runs && s.serial && variant == 0) return 0;

    const Run r = run_tool(args);
    const std::string what = shown(args) + " on bus " + std::to_string(variant);
    const auto &n = scripted::counts();
    if (!runs) {
        FUZZ_CHECK(n.init == 0, "%s: the token was looked for", what.c_str());
        const bool long_misuse = ending == Ending::bad_long || ending == Ending::misuse;
        FUZZ_CHECK(r.status == (long_misuse ? 2 : 0), "%s: status %d", what.c_str(), r.status);
        FUZZ_CHECK(r.out == (ending == Ending::long_help ? kUsage + kLongUsage : ""),
                   "%s: output %s", what.c_str(), r.out.c_str());
        std::string expected_err;
        switch (ending) {
            case Ending::version: expected_err = kVersionLine; break;
            case Ending::help: expected_err = kUsage; break;
            case Ending::long_help: break;
            case Ending::bad_option:
                expected_err = "zminfo: invalid option -- '" + std::string(1, bad) + "'\n" + kUsage;
                break;
            case Ending::missing_argument:
                expected_err = "zminfo: option requires an argument -- 'n'\n" + kUsage;
                break;
            case Ending::bad_long:
            case Ending::misuse: {
                // getopt_long's words or the tool's, then the usage; a word
                // that holds a newline is quoted whole, over several lines.
                FUZZ_CHECK(r.err.size() > kUsage.size() && r.err.compare(0, 8, "zminfo: ") == 0,
                           "%s: stderr\n%s", what.c_str(), r.err.c_str());
                expected_err = r.err.substr(0, r.err.size() - kUsage.size()) + kUsage;
                break;
            }
            case Ending::run: expected_err = "You must give at least one option.\n" + kUsage; break;
        }
        FUZZ_CHECK(r.err == expected_err, "%s: stderr\n%s", what.c_str(), r.err.c_str());
        return 0;
    }

    // The library was started and stopped, and every device opened closed.
    FUZZ_CHECK(n.init == 1 && n.exit == (bus.init_result == 0 ? 1 : 0) && n.open == n.close &&
                   n.attach == n.close && !n.claimed && n.violations.empty(),
               "%s: libusb left in use: init %d exit %d open %d close %d attach %d claimed %d %s",
               what.c_str(), n.init, n.exit, n.open, n.close, n.attach, n.claimed,
               n.violations.empty() ? "" : n.violations[0].c_str());
    if (variant == 1) {
        FUZZ_CHECK(r.out.empty() && r.status == 2 &&
                       r.err == "USB error: Input/output error\nUSB error: Input/output error\n",
                   "%s: status %d\nstderr:\n%s", what.c_str(), r.status, r.err.c_str());
        return 0;
    }
    if (s.list) {
        // The list itself is the library's; here only its frame: a line or
        // an entry per token (the other device is none), a header unless
        // quiet, status 0 whenever the bus could be listed.
        const size_t count = variant == 0 ? tokens.size() : 0;
        FUZZ_CHECK(r.status == (variant == 2 ? 1 : 0), "%s: status %d\nstderr:\n%s", what.c_str(),
                   r.status, r.err.c_str());
        if (variant == 2) return 0;
        if (s.json) {
            const auto list = nlohmann::json::parse(r.out, nullptr, false);
            FUZZ_CHECK(list.is_array() && list.size() == count, "%s: %s", what.c_str(),
                       r.out.c_str());
        } else {
            const size_t lines = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
            FUZZ_CHECK(lines == count + (s.quiet ? 0 : 1), "%s: %s", what.c_str(), r.out.c_str());
        }
        return 0;
    }
    std::string expected_out;
    std::string expected_err;
    int expected_status = 0;
    if (chosen == nullptr) {
        // The open by index finds no token on a bus it cannot list; the
        // search by serial says the listing failed.
        expected_err = variant == 2 && s.serial ? "USB error: Input/output error\n"
                                                : "Quastel core error: no zemro present\n";
        expected_status = 1;
    } else {
        expected_out = printed(s, facts(s, *chosen));
    }
    FUZZ_CHECK(r.out == expected_out && r.err == expected_err && r.status == expected_status,
               "%s: status %d\nstdout:\n%sstderr:\n%sexpected stdout:\n%s", what.c_str(), r.status,
               r.out.c_str(), r.err.c_str(), expected_out.c_str());
    return 0;
}
