// zminfo: prints facts about one plugged-in token, one line per fact.
#include "zemro.h"
#include "token_list.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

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
constexpr char long_usage[] =
    "Long options :\n"
    "\n"
    "\t--list             List the tokens plugged in, one line each\n"
    "\t--serial-number=N  Read from the key with serial number N (not with -n)\n"
    "\t--wait=SECONDS     Wait up to SECONDS for the key to be plugged in and free\n"
    "\t--json             Print the facts, or the list, as JSON\n"
    "\t--help             help (this text)\n"
    "\n";

// Codes of the long options, apart from every short option's character.
enum LongOption : int { kList = 256, kSerialNumber, kWait, kJson, kHelp };

constexpr option long_options[] = {
    {"list", no_argument, nullptr, kList},
    {"serial-number", required_argument, nullptr, kSerialNumber},
    {"wait", required_argument, nullptr, kWait},
    {"json", no_argument, nullptr, kJson},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// Longest --wait: what a millisecond count in an int holds (about 24 days).
constexpr long long kMaxWaitMs = INT_MAX;
// Pause between two tries of a wait: a token plugged in is seen within it.
constexpr std::chrono::milliseconds kRetryPause{200};

constexpr char kVersion[] = ZM_VERSION_STRING "\n";

struct Settings {
    int key_index = 0;
    bool key_index_given = false;
    std::optional<uint32_t> serial_number;  // --serial-number: chosen by serial, not index
    long long wait_ms = -1;                  // --wait, or -1: one try only
    bool list = false;
    bool json = false;
    bool serial_dec = false;
    bool serial_modhex = false;
    bool serial_hex = false;
    bool version = false;
    bool touch_level = false;
    bool pgm_seq = false;
    bool slot1 = false;
    bool slot2 = false;
    bool vendor_id = false;
    bool product_id = false;
    bool capabilities = false;
    bool quiet = false;

    bool any_fact() const {
        return serial_dec || serial_modhex || serial_hex || version || touch_level ||
               pgm_seq || slot1 || slot2 || vendor_id || product_id || capabilities;
    }
    bool any_status_fact() const { return version || touch_level || pgm_seq || slot1 || slot2; }
};

// The first error met while writing standard output, or 0.
int output_error = 0;

void note_output_error() {
    if (output_error == 0) output_error = errno != 0 ? errno : EIO;
}

// A closed standard output or error would be taken by the first file the
// library opens, and the facts written into it; a read-only /dev/null holds
// the place instead, so that writing fails as it would have.
void hold_standard_streams() {
    for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

// Every way out of the program: facts that did not reach standard output
// make the run a failure. A broken pipe never gets here while SIGPIPE has
// its default action.
[[noreturn]] void end(int status) {
    // fclose flushes what is left; ferror keeps a failure met before.
    if (std::ferror(stdout) != 0) note_output_error();
    if (std::fclose(stdout) != 0) note_output_error();
    if (output_error != 0) {
        std::fprintf(stderr, "zminfo: write error: %s\n", std::strerror(output_error));
        if (status == 0) status = 1;
    }
    std::exit(status);
}

[[noreturn]] void end_with_usage() {
    std::fputs(usage, stderr);
    end(0);
}

// A word of the command line that the options cannot take: said as getopt
// says its own, then the usage text, and the run ends as after a bad option.
[[noreturn]] void end_with_misuse(const char *program, const char *what) {
    std::fprintf(stderr, "%s: %s\n", program, what);
    end_with_usage();
}

[[noreturn]] void end_with_help() {
    if (std::fputs(usage, stdout) < 0 || std::fputs(long_usage, stdout) < 0)
        note_output_error();
    end(0);
}

// A whole decimal number of at most 32 bits, digits only.
std::optional<uint32_t> serial_number(const char *text) {
    if (*text == '\0') return std::nullopt;
    unsigned long long value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(*text - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Seconds as digits with an optional fraction ("2", "0.5"), in whole
// milliseconds (finer digits are dropped); -1 for anything else or beyond
// kMaxWaitMs.
long long wait_ms(const char *text) {
    long long ms = 0;
    bool digits = false;
    for (; *text >= '0' && *text <= '9'; ++text, digits = true) {
        ms = ms * 10 + (*text - '0') * 1000;
        if (ms > kMaxWaitMs) return -1;
    }
    if (*text == '.') {
        ++text;
        for (long long unit = 100; *text >= '0' && *text <= '9'; ++text, digits = true) {
            ms += (*text - '0') * unit;
            unit /= 10;
        }
    }
    if (!digits || *text != '\0' || ms > kMaxWaitMs) return -1;
    return ms;
}

// atoi's reading (leading blanks, a sign, digits up to the first other
// character, 0 without digits), but a number beyond int saturates instead
// of wrapping round to some other token's index.
int key_index(const char *text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

Settings read_options(int argc, char **argv) {
    Settings s;
    int option;
    while ((option = getopt_long(argc, argv, optstring, long_options, nullptr)) != -1) {
        switch (option) {
        case 1: break;  // not an option: ignored
        case 's': s.serial_dec = true; break;
        case 'm': s.serial_modhex = true; break;
        case 'H': s.serial_hex = true; break;
        case 'v': s.version = true; break;
        case 't': s.touch_level = true; break;
        case 'p': s.pgm_seq = true; break;
        case '1': s.slot1 = true; break;
        case '2': s.slot2 = true; break;
        case 'i': s.vendor_id = true; break;
        case 'I': s.product_id = true; break;
        case 'c': s.capabilities = true; break;
        case 'q': s.quiet = true; break;
        case 'n':
            s.key_index = key_index(optarg);
            s.key_index_given = true;
            break;
        case kList: s.list = true; break;
        case kJson: s.json = true; break;
        case kSerialNumber:
            s.serial_number = serial_number(optarg);
            if (!s.serial_number)
                end_with_misuse(argv[0], "--serial-number takes a decimal number below 2^32");
            break;
        case kWait:
            s.wait_ms = wait_ms(optarg);
            if (s.wait_ms < 0)
                end_with_misuse(argv[0], "--wait takes a number of seconds, such as 5 or 0.5");
            break;
        case kHelp: end_with_help();
        case 'a':
            s.serial_dec = s.serial_modhex = s.serial_hex = s.version = s.touch_level =
                s.pgm_seq = s.slot1 = s.slot2 = s.vendor_id = s.product_id = true;
            break;
        case 'V':
            std::fputs(kVersion, stderr);
            end(0);
        case 'h':
        default:  // getopt has already said what was wrong
            end_with_usage();
        }
    }
    // Said once every option is read, since either may come first.
    if (s.serial_number && s.key_index_given)
        end_with_misuse(argv[0], "-n and --serial-number choose the key two ways: give one");
    if (s.list && (s.any_fact() || s.key_index_given || s.serial_number || s.wait_ms >= 0))
        end_with_misuse(argv[0], "--list takes no fact options, -n, --serial-number or --wait");
    return s;
}

void report_zm_error() {
    const int code = zm_errno;
    if (code == 0) return;
    // The facts printed so far come before the line, also in one stream.
    if (std::fflush(stdout) != 0) note_output_error();
    if (code == ZM_ERR_USB)
        std::fprintf(stderr, "USB error: %s\n", zm_usb_strerror());
    else
        std::fprintf(stderr, "Quastel core error: %s\n", zm_strerror(code));
}

// Where the facts go: printed line by line as they come, or, under --json,
// gathered into one object that is printed only when every query worked,
// so that a failed run leaves no partial document.
struct Facts {
    const Settings &s;
    nlohmann::ordered_json json = nlohmann::ordered_json::object();

    // The JSON key is the text line's label without its ": ".
    static std::string key(const char *label) {
        const std::string whole = label;
        return whole.substr(0, whole.size() - 2);
    }

    void text(const char *label, const char *value) {
        if (s.json) {
            json[key(label)] = value;
            return;
        }
        if (!s.quiet && std::fputs(label, stdout) < 0) note_output_error();
        if (std::printf("%s\n", value) < 0) note_output_error();
    }

    void number(const char *label, unsigned long value) {
        if (s.json) {
            json[key(label)] = value;
            return;
        }
        char digits[24];
        std::snprintf(digits, sizeof digits, "%lu", value);
        text(label, digits);
    }
};

bool query_serial(Facts &out, zm_key *key) {
    const Settings &s = out.s;
    uint32_t serial = 0;
    if (!zm_get_serial(key, 1, 0, &serial)) return false;
    if (s.serial_dec) out.number("serial: ", serial);
    if (!s.serial_hex && !s.serial_modhex) return true;

    // Formatted from the second character on, so that an odd number of
    // digits can take one leading zero and every byte has two digits.
    char hex_buffer[64];
    char *hex = hex_buffer + 1;
    const int digits = std::snprintf(hex, sizeof(hex_buffer) - 1, "%x", serial);
    if (digits % 2 != 0) {
        hex_buffer[0] = '0';
        hex = hex_buffer;
    }
    if (s.serial_hex) out.text("serial_hex: ", hex);
    if (s.serial_modhex) {
        const size_t length = std::strlen(hex);
        uint8_t bytes[64];
        char modhex[256];
        zemro_hex_decode(bytes, hex, length);
        zemro_modhex_encode(modhex, bytes, length / 2);
        out.text("serial_modhex: ", modhex);
    }
    return true;
}

bool query_status(Facts &out, zm_key *key) {
    const Settings &s = out.s;
    zm_status *status = zmds_alloc();
    if (status == nullptr) return false;
    if (!zm_get_status(key, status)) {
        zmds_free(status);
        return false;
    }
    const int touch = zmds_touch_level(status);
    if (s.version) {
        char version[48];
        std::snprintf(version, sizeof version, "%d.%d.%d", zmds_version_major(status),
                      zmds_version_minor(status), zmds_version_build(status));
        out.text("version: ", version);
    }
    // The record's fields are bytes and a 16-bit word: never negative.
    if (s.touch_level) out.number("touch_level: ", static_cast<unsigned>(touch));
    if (s.pgm_seq) out.number("programming_sequence: ", static_cast<unsigned>(zmds_pgm_seq(status)));
    if (s.slot1) out.number("slot1_status: ", (touch & ZM_TOUCH_SLOT1_PROGRAMMED) != 0);
    if (s.slot2) out.number("slot2_status: ", (touch & ZM_TOUCH_SLOT2_PROGRAMMED) != 0);
    zmds_free(status);
    return true;
}

bool query_ids(Facts &out, zm_key *key) {
    int vendor = 0;
    int product = 0;
    if (!zm_get_key_vid_pid(key, &vendor, &product)) return false;
    char hex[16];
    if (out.s.vendor_id) {
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned int>(vendor));
        out.text("vendor_id: ", hex);
    }
    if (out.s.product_id) {
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned int>(product));
        out.text("product_id: ", hex);
    }
    return true;
}

bool query_capabilities(Facts &out, zm_key *key) {
    uint8_t answer[256] = {};
    unsigned int length = 255;
    if (!zm_get_capabilities(key, 1, 0, answer, &length)) return false;
    // The length is the token's word, not bounded by the buffer.
    char digits[2 * sizeof answer + 1];
    zemro_hex_encode(digits, answer, length < sizeof answer ? length : sizeof answer);
    out.text("capabilities: ", digits);
    return true;
}

// Runs the selected queries in their fixed order; stops at the first that
// fails.
bool run_queries(Facts &out, zm_key *key) {
    const Settings &s = out.s;
    return (!(s.serial_dec || s.serial_hex || s.serial_modhex) || query_serial(out, key)) &&
           (!s.any_status_fact() || query_status(out, key)) &&
           (!(s.vendor_id || s.product_id) || query_ids(out, key)) &&
           (!s.capabilities || query_capabilities(out, key));
}

// Writes a JSON document and a newline. The texts come from outside (a
// token's location, the library's words), so bytes that are no UTF-8 are
// replaced rather than stopping the program.
void print_json(const nlohmann::ordered_json &document) {
    const std::string text =
        document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (std::printf("%s\n", text.c_str()) < 0) note_output_error();
}

// Opens the chosen key; with --wait, tries again after each failure until
// the time is up, sleeping between tries. The last try's error stays in
// zm_errno.
zm_key *open_selected(const Settings &s) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(s.wait_ms);
    for (;;) {
        zm_key *key = s.serial_number ? zm_open_key_by_serial(*s.serial_number)
                                      : zm_open_key(s.key_index);
        if (key != nullptr || s.wait_ms < 0) return key;
        const clock::duration left = deadline - clock::now();
        if (left <= clock::duration::zero()) return nullptr;
        std::this_thread::sleep_for(std::min<clock::duration>(left, kRetryPause));
    }
}

// --list: the table, or a JSON array; status 0 whenever the list could be
// made, with no token too. Starts and stops the library as a query run does.
int run_list(const Settings &s) {
    int status = 0;
    std::vector<zm_key_info> tokens;
    if (!zm_init() || !list_tokens(tokens)) {
        report_zm_error();
        status = 1;
    } else if (s.json) {
        print_json(list_json(tokens));
    } else if (std::fputs(list_text(tokens, !s.quiet).c_str(), stdout) < 0) {
        note_output_error();
    }
    if (!zm_release()) {
        report_zm_error();
        return 2;
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    zm_errno = 0;
    hold_standard_streams();
    const Settings settings = read_options(argc, argv);
    if (settings.list) end(run_list(settings));
    if (!settings.any_fact()) {
        std::fputs("You must give at least one option.\n", stderr);
        end_with_usage();
    }

    int status = 0;
    zm_key *key = nullptr;
    if (!zm_init()) {
        report_zm_error();
        status = 1;
    } else if ((key = open_selected(settings)) == nullptr) {
        report_zm_error();
        // Absent or refused: a token this user may not open could be the one.
        if (zm_errno == ZM_ERR_NO_KEY || zm_errno == ZM_ERR_USB)
            std::fputs(access_hint().c_str(), stderr);
        status = 1;
    } else {
        Facts facts{settings};
        if (!run_queries(facts, key)) {
            report_zm_error();
            status = 1;
        } else if (settings.json) {
            print_json(facts.json);
        }
        if (!zm_close_key(key)) {
            report_zm_error();
            status = 2;
        }
    }
    if (!zm_release()) {
        report_zm_error();
        end(2);
    }
    end(status);
}
