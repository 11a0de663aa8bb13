// Frame exchange: frames cut into chunks, state-byte polling with a doubling
// back-off, chunked responses checked by the CRC residue, and the reset
// report that ends or abandons an exchange.
#include "zm_internal.h"
#include "zm_wipe.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

using zm::fail;

namespace {

constexpr unsigned int kPayloadSize = 64;
constexpr unsigned int kFrameSize = 70;  // payload, command, CRC, 3 filler bytes
constexpr unsigned int kChunks = kFrameSize / kReportDataSize;
constexpr unsigned int kCommandOffset = 64;
constexpr unsigned int kCrcOffset = 65;
constexpr int kStateByte = 7;

// A frame carries what the caller writes (a slot key, an access code, a
// challenge) and a report a piece of it, or of the answer read back: both
// wipe themselves on every way out of the function that holds them.
using Report = zm::wiped_bytes<kReportSize>;
using Frame = zm::wiped_bytes<kFrameSize>;

int write_report(zm_key *key, const Report &report) {
    return zm::write_report(key, kHidFeatureReport, 0, report.data(), kReportSize);
}

int read_report(zm_key *key, Report &report) {
    report.fill(0);
    // A read of fewer than eight bytes fails.
    return zm::read_report(key, kHidFeatureReport, 0, report.data(), kReportSize);
}

bool condition_holds(uint8_t state, bool all_bits, uint8_t mask) {
    return all_bits ? (state & mask) == mask : (state & mask) == 0;
}

uint32_t saturating_add(uint32_t a, uint32_t b) {
    return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                        : a + b;
}

// A touch wait that ran out: the caller who bounded it gets the token back
// idle, with the exchange ended by the reset report.
int touch_timeout(zm_key *key, zm::touch_rule touch) {
    if (touch.from_request) (void)zm_force_key_update(key);
    return fail(ZM_ERR_TIMEOUT);
}

}  // namespace

// The room check before each read asks for a whole report behind the
// stored chunks, so a response of n chunks needs 7n + 8 bytes: refuse a
// buffer that cannot take the chunks of the checked bytes before the token
// is asked for anything. 64 bits keep a huge expected length from wrapping.
bool zm_response_buffer_fits(unsigned int buffer_size, unsigned int expected_length) {
    const uint64_t chunks = (uint64_t{expected_length} + 2 + kReportDataSize - 1) / kReportDataSize;
    return buffer_size >= chunks * kReportDataSize + kReportSize;
}
static_assert(ZM_RESPONSE_MIN_SIZE(0u) == 15 && ZM_RESPONSE_MIN_SIZE(4u) == 15 &&
                  ZM_RESPONSE_MIN_SIZE(5u) == 15 && ZM_RESPONSE_MIN_SIZE(6u) == 22 &&
                  ZM_CHALLENGE16_MIN_SIZE == 29 && ZM_CHALLENGE20_MIN_SIZE == 36,
              "the header's sizes follow the 7n + 8 rule");

namespace zm {

touch_rule touch_rule_of(uint32_t flags) {
    return {(flags & ZM_FLAG_ALLOW_BLOCKING) != 0 ? ZM_TOUCH_EXTENSION_MS : 0, false};
}

int wait_for_state(zm_key *key, touch_rule touch, uint32_t max_time_ms, bool all_bits, uint8_t mask,
                   uint8_t *last_report) {
    if (max_time_ms == 0) return fail(ZM_ERR_TIMEOUT);

    uint32_t sleep = 1;
    uint32_t slept = 0;
    bool extended = false;
    Report report;
    for (;;) {
        // A touch wait the caller bounds ends on its bound, not past it.
        if (extended && touch.from_request) sleep = std::min(sleep, max_time_ms - slept);
        slept = saturating_add(slept, sleep);  // a limit near 2^32 must still end
        if (!sleep_ms(sleep)) {
            // Asked to stop: the token leaves the exchange, as on a refused touch.
            (void)zm_force_key_update(key);
            return fail(ZM_ERR_CANCELLED);
        }
        sleep = std::min(sleep * 2, static_cast<uint32_t>(ZM_POLL_MAX_SLEEP_MS));

        if (!::read_report(key, report)) return 0;
        if (last_report != nullptr) std::memcpy(last_report, report.data(), report.size());

        const uint8_t state = report[kStateByte];
        // A report that meets the condition wins over its touch bit.
        if (condition_holds(state, all_bits, mask)) return 1;

        if (state & ZM_STATE_AWAITING_TOUCH) {
            if (touch.wait_ms == 0) {
                (void)zm_force_key_update(key);
                return fail(ZM_ERR_WOULD_BLOCK);
            }
            if (!extended) {
                const uint32_t more = std::min(touch.wait_ms, ZM_TOUCH_EXTENSION_MS);
                max_time_ms = saturating_add(touch.from_request ? slept : max_time_ms, more);
                extended = true;
            }
        } else if (extended) {
            return touch_timeout(key, touch);  // the touch wait ended without the state
        }
        if (max_time_ms <= slept)
            return extended ? touch_timeout(key, touch) : fail(ZM_ERR_TIMEOUT);
    }
}

int read_response(zm_key *key, touch_rule touch, void *buffer, unsigned int buffer_size,
                  unsigned int expected_length, unsigned int *bytes_read) {
    *bytes_read = 0;
    if (!zm_response_buffer_fits(buffer_size, expected_length)) return fail(ZM_ERR_WRONG_SIZE);
    auto *out = static_cast<uint8_t *>(buffer);
    std::memset(out, 0, buffer_size);

    Report report;
    if (!wait_for_state(key, touch, ZM_RESPONSE_WAIT_MS, true, ZM_STATE_RESPONSE_READY,
                        report.data()))
        return 0;

    // The first chunk is stored whatever its sequence number.
    for (;;) {
        std::memcpy(out + *bytes_read, report.data(), kReportDataSize);
        *bytes_read += kReportDataSize;

        // Room for a whole report, not only its data bytes.
        if (buffer_size < *bytes_read + kReportSize) {
            (void)zm_force_key_update(key);
            return fail(ZM_ERR_WRONG_SIZE);
        }
        if (!::read_report(key, report)) return 0;
        const uint8_t state = report[kStateByte];
        if (!(state & ZM_STATE_RESPONSE_READY)) {
            // The token stopped answering before the end of its response.
            (void)zm_force_key_update(key);
            return fail(ZM_ERR_NO_DATA);
        }
        if ((state & ZM_STATE_SEQ_MASK) == 0) break;
    }

    if (expected_length != 0 && zemro_crc16(out, expected_length + 2) != ZM_CRC_OK_RESIDUE)
        return fail(ZM_ERR_CHECKSUM);

    (void)zm_force_key_update(key);
    return 1;
}

}  // namespace zm

extern "C" {

// see zemro.h
int zm_force_key_update(zm_key *key) {
    Report reset = {};
    reset[kStateByte] = ZM_REPORT_RESET;
    return write_report(key, reset);
}

// see zemro.h
int zm_wait_for_key_status(zm_key *key, uint8_t /*command*/, uint32_t flags, uint32_t max_time_ms,
                           bool all_bits, uint8_t mask, uint8_t *last_report) {
    return zm::wait_for_state(key, zm::touch_rule_of(flags), max_time_ms, all_bits, mask,
                              last_report);
}

// see zemro.h
int zm_write_to_key(zm_key *key, int command, const void *payload, unsigned int length) {
    if (length > kPayloadSize) return fail(ZM_ERR_WRONG_SIZE);
    // A frame not begun needs no reset report to end it.
    if (zm::cancel_requested()) return fail(ZM_ERR_CANCELLED);

    Frame frame = {};
    if (length > 0) std::memcpy(frame.data(), payload, length);
    frame[kCommandOffset] = static_cast<uint8_t>(command);
    const uint16_t crc = zemro_crc16(frame.data(), kPayloadSize);
    frame[kCrcOffset] = static_cast<uint8_t>(crc & 0xFF);
    frame[kCrcOffset + 1] = static_cast<uint8_t>(crc >> 8);

    for (unsigned int k = 0; k < kChunks; ++k) {
        const uint8_t *chunk = frame.data() + k * kReportDataSize;
        // The token needs the first and last chunk; the rest only if they
        // carry something, since it starts from zeros. Every byte is looked
        // at, so the time taken does not tell where the first one set is.
        uint8_t any = 0;
        for (unsigned int i = 0; i < kReportDataSize; ++i) any |= chunk[i];
        if (any == 0 && k != 0 && k != kChunks - 1) continue;

        Report report = {};
        std::memcpy(report.data(), chunk, kReportDataSize);
        report[kStateByte] = static_cast<uint8_t>(ZM_STATE_WRITE_PENDING | k);
        if (!zm_wait_for_key_status(key, 0, 0, ZM_WRITE_WAIT_MS, false,
                                    ZM_STATE_WRITE_PENDING, nullptr))
            return 0;
        if (!write_report(key, report)) return 0;
    }
    return 1;
}

// see zemro.h
int zm_read_response_from_key(zm_key *key, uint8_t /*command*/, uint32_t flags, void *buffer,
                              unsigned int buffer_size, unsigned int expected_length,
                              unsigned int *bytes_read) {
    return zm::read_response(key, zm::touch_rule_of(flags), buffer, buffer_size, expected_length,
                             bytes_read);
}

}  // extern "C"
