// zminfo: prints facts about one plugged-in token, one line per fact.
#include "zemro.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

constexpr char kVersion[] = ZM_VERSION_STRING "\n";

struct Settings {
    int key_index = 0;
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
    while ((option = getopt(argc, argv, optstring)) != -1) {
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
        case 'n': s.key_index = key_index(optarg); break;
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

// One output line: the label unless quiet, then the formatted value.
__attribute__((format(printf, 3, 4))) void fact(const Settings &s, const char *label,
                                                const char *format, ...) {
    if (!s.quiet && std::fputs(label, stdout) < 0) note_output_error();
    va_list args;
    va_start(args, format);
    if (std::vprintf(format, args) < 0) note_output_error();
    va_end(args);
}

bool query_serial(const Settings &s, zm_key *key) {
    uint32_t serial = 0;
    if (!zm_get_serial(key, 1, 0, &serial)) return false;
    if (s.serial_dec) fact(s, "serial: ", "%u\n", serial);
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
    if (s.serial_hex) fact(s, "serial_hex: ", "%s\n", hex);
    if (s.serial_modhex) {
        const size_t length = std::strlen(hex);
        uint8_t bytes[64];
        char modhex[256];
        zemro_hex_decode(bytes, hex, length);
        zemro_modhex_encode(modhex, bytes, length / 2);
        fact(s, "serial_modhex: ", "%s\n", modhex);
    }
    return true;
}

bool query_status(const Settings &s, zm_key *key) {
    zm_status *status = zmds_alloc();
    if (status == nullptr) return false;
    if (!zm_get_status(key, status)) {
        zmds_free(status);
        return false;
    }
    const int touch = zmds_touch_level(status);
    if (s.version)
        fact(s, "version: ", "%d.%d.%d\n", zmds_version_major(status),
             zmds_version_minor(status), zmds_version_build(status));
    if (s.touch_level) fact(s, "touch_level: ", "%d\n", touch);
    if (s.pgm_seq) fact(s, "programming_sequence: ", "%d\n", zmds_pgm_seq(status));
    if (s.slot1) fact(s, "slot1_status: ", "%d\n", (touch & ZM_TOUCH_SLOT1_PROGRAMMED) != 0);
    if (s.slot2) fact(s, "slot2_status: ", "%d\n", (touch & ZM_TOUCH_SLOT2_PROGRAMMED) != 0);
    zmds_free(status);
    return true;
}

bool query_ids(const Settings &s, zm_key *key) {
    int vendor = 0;
    int product = 0;
    if (!zm_get_key_vid_pid(key, &vendor, &product)) return false;
    if (s.vendor_id) fact(s, "vendor_id: ", "%x\n", static_cast<unsigned int>(vendor));
    if (s.product_id) fact(s, "product_id: ", "%x\n", static_cast<unsigned int>(product));
    return true;
}

bool query_capabilities(const Settings &s, zm_key *key) {
    uint8_t answer[256] = {};
    unsigned int length = 255;
    if (!zm_get_capabilities(key, 1, 0, answer, &length)) return false;
    // The length is the token's word, not bounded by the buffer.
    char digits[2 * sizeof answer + 1];
    zemro_hex_encode(digits, answer, length < sizeof answer ? length : sizeof answer);
    fact(s, "capabilities: ", "%s\n", digits);
    return true;
}

// Runs the selected queries in their fixed order; stops at the first that
// fails.
bool run_queries(const Settings &s, zm_key *key) {
    return (!(s.serial_dec || s.serial_hex || s.serial_modhex) || query_serial(s, key)) &&
           (!s.any_status_fact() || query_status(s, key)) &&
           (!(s.vendor_id || s.product_id) || query_ids(s, key)) &&
           (!s.capabilities || query_capabilities(s, key));
}

}  // namespace

int main(int argc, char **argv) {
    zm_errno = 0;
    hold_standard_streams();
    const Settings settings = read_options(argc, argv);
    if (!settings.any_fact()) {
        std::fputs("You must give at least one option.\n", stderr);
        end_with_usage();
    }

    int status = 0;
    zm_key *key = nullptr;
    if (!zm_init() || (key = zm_open_key(settings.key_index)) == nullptr) {
        report_zm_error();
        status = 1;
    } else {
        if (!run_queries(settings, key)) {
            report_zm_error();
            status = 1;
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
