// A program killed in the middle of an exchange, for the tests of the
// program that comes after it:
//   zm_leave_midway sent|ready|touch
// opens token 0 and sends a serial request (sent), or sends it and waits
// until the answer is ready (ready), or sends a challenge that the token
// answers only after a touch and sees it wait for one (touch); then it
// kills itself, leaving the token as it is. Ends 1 when a step failed.
#include "zemro.h"

#include <csignal>
#include <cstring>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const char *stage = argv[1];
    zm_key *key = zm_init() ? zm_open_key(0) : nullptr;
    if (key == nullptr) return 1;
    const bool touch = std::strcmp(stage, "touch") == 0;
    const uint8_t challenge[] = {1, 2, 3};
    const bool sent = touch
                          ? zm_write_to_key(key, ZM_CMD_CHALLENGE20_2, challenge, sizeof challenge)
                          : zm_write_to_key(key, ZM_CMD_READ_SERIAL, nullptr, 0);
    if (!sent) return 1;
    const uint8_t awaited = touch ? ZM_STATE_AWAITING_TOUCH : ZM_STATE_RESPONSE_READY;
    if (std::strcmp(stage, "sent") != 0 &&
        !zm_wait_for_key_status(key, 0, ZM_FLAG_ALLOW_BLOCKING, ZM_RESPONSE_WAIT_MS, true, awaited,
                                nullptr))
        return 1;
    std::raise(SIGKILL);
    return 1;
}
