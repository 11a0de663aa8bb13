// A second kind of program for the concurrency tests and benchmarks: it
// opens token 0, answers COUNT HMAC-SHA1 challenges (allowing a touch) and
// prints each answer in hex, with zminfo's error lines and statuses.
//   zm_challenge_client COUNT [READY_FILE]
// READY_FILE is created once the token is open, so that a script can start
// another program while this one holds the token. SIGTERM ends the wait
// under way through the library's cancel.
#include "zemro.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

void report(void) {
    if (zm_errno == ZM_ERR_USB)
        std::fprintf(stderr, "USB error: %s\n", zm_usb_strerror());
    else if (zm_errno != 0)
        std::fprintf(stderr, "Quastel core error: %s\n", zm_strerror(zm_errno));
}

extern "C" void cancel_waits(int) { zm_cancel(); }

}  // namespace

int main(int argc, char **argv) {
    std::signal(SIGTERM, cancel_waits);
    const int count = argc > 1 ? std::atoi(argv[1]) : 1;
    zm_errno = 0;
    if (!zm_init()) {
        report();
        return 1;
    }
    zm_key *key = zm_open_key(0);
    int status = 0;
    if (key == nullptr) {
        report();
        status = 1;
    } else {
        if (argc > 2) {
            if (FILE *ready = std::fopen(argv[2], "w")) std::fclose(ready);
        }
        const uint8_t challenge[6] = {'c', 'h', 'a', 'l', 'l', 'e'};
        for (int i = 0; i < count && status == 0; ++i) {
            uint8_t response[ZM_CHALLENGE20_MIN_SIZE] = {};
            if (!zm_challenge_response(key, ZM_CMD_CHALLENGE20_1, 1, sizeof challenge, challenge,
                                       sizeof response, response)) {
                report();
                status = 1;
                break;
            }
            char hex[2 * 20 + 1];
            zemro_hex_encode(hex, response, 20);
            std::printf("%s\n", hex);
        }
        zm_close_key(key);
    }
    zm_release();
    return status;
}
