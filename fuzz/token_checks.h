// token_checks.h: the token target's view of what the token saw (the log
// of the scripted libusb and the sleeps of the waits), and the checks of
// frames, responses, waits and errors against it.
#ifndef ZM_FUZZ_TOKEN_CHECKS_H
#define ZM_FUZZ_TOKEN_CHECKS_H

#include "scripted_libusb.h"
#include "zm_internal.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace token_fuzz {

using scripted::Transfer;

inline const std::vector<Transfer> &log() { return scripted::transfers(); }

inline bool is_chunk(const Transfer &t) {
    return !t.in && !t.claim_failed() && (t.data[7] & 0xF0) == 0x80 && (t.data[7] & 0x0F) <= 9;
}
inline bool is_reset(const Transfer &t) {
    static const scripted::Report kReset = {0, 0, 0, 0, 0, 0, 0, ZM_REPORT_RESET};
    return !t.in && !t.claim_failed() && t.data == kReset;
}
// A reset report the library tried to write: sent, or stopped at its claim.
inline bool reset_attempt(const Transfer &t) { return is_reset(t) || t.claim_failed(); }
// A read the library took: the whole report came and the interface was
// released.
inline bool good_in(const Transfer &t) {
    return t.in && t.result == static_cast<int>(t.data.size()) && !t.release_failed;
}
// A read that brought part of a report, which fails the read.
inline bool short_in(const Transfer &t) {
    return t.in && t.result > 0 && t.result < static_cast<int>(t.data.size());
}
inline uint8_t state_of(const Transfer &t) { return t.data[7]; }

// The sleeps of the calls, split into waits: each wait starts at 1 ms.
extern std::vector<unsigned int> sleeps;
void record_sleep(unsigned int ms);

// Each wait sleeps 1, 2, 4 ... 256, then 500 ms each time, and stops once
// its summed sleep reaches its limit: it overshoots by less than one sleep.
void check_waits(const char *what, uint32_t frame_limit, uint32_t last_limit);

// The frame of a command: payload, command byte, CRC of the payload (low
// byte first), three zero bytes; and the chunks that go out: 0, 9 and
// every other that is not all zero, in order.
struct Frame {
    std::array<uint8_t, 70> bytes{};
    std::vector<int> chunks;
};

Frame frame_of(uint8_t command, const uint8_t *payload, size_t length);

// The chunks written are a leading part of the frame's chunks (all of them
// when the write got through), each written only after a poll that found
// write-pending clear. Returns how many went out.
size_t check_frame(const Frame &f, const char *what);

// Every chunk of the frame written, as the host sees it: a write that moved
// any byte and released the interface counts.
bool frame_sent_whole(const Frame &f);

// A response as the host must have stored it: from the first report after
// the frame that shows response-ready, each chunk's seven data bytes, up
// to the report with sequence number 0, which the reset report follows.
struct Response {
    std::vector<uint8_t> stored;
    bool complete = false;
};

Response response_in_log();

// A read that succeeded: the buffer holds the stored chunks and zeros, the
// check holds, and the reset report ended the exchange.
void check_good_response(const char *what, const uint8_t *buffer, size_t size,
                         uint32_t expected_length);

void check_no_transfer(const char *what);
// A report read cut short ends the call at once with ZM_ERR_WRONG_SIZE.
void check_short_reads(const char *what, int ok, int code);
// What a close must give for the attach result of the bus: success also
// when there was no driver to put back or the token is gone.
int close_result(int attach_result);
void check_error(const char *what, int code, std::initializer_list<int> allowed);

// On a failed check: what the token saw and how long the waits slept.
void dump_exchange();

}  // namespace token_fuzz

#endif  // ZM_FUZZ_TOKEN_CHECKS_H
