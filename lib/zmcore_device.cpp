// Device-level operations: start, stop, open, close, status and ids.
#include "zm_internal.h"

#include <unistd.h>

#include <array>
#include <bit>
#include <cstring>

using zm::fail;

namespace {

// Highest supported minor version for each major version (index), or -1.
// Major 0 is special: only 0.9 exists.
constexpr std::array<int, 5> kMaxMinor = {9, 3, 5, 4, 3};

bool firmware_supported(int major, int minor) {
    if (major < 0 || major >= static_cast<int>(kMaxMinor.size())) return false;
    if (major == 0) return minor == 9;
    return minor >= 0 && minor <= kMaxMinor[static_cast<size_t>(major)];
}

// Whether zm_init has started the USB stack (and no zm_release stopped it),
// or its last start failed: a stop then repeats that failure.
enum class usb_state { stopped, started, start_failed };
usb_state state = usb_state::stopped;
// The process that started it: a child of fork has a copy of the stack
// (libusb's context, its threads gone) that it must not use or stop.
pid_t started_by = 0;
bool started_here() { return state == usb_state::started && started_by == getpid(); }

// Which failures of the first family's open answer zm_open_key instead of
// the second family's search: a token held elsewhere, or one that refused
// this user, is the one asked for, and reading another token in its place
// would hand out the wrong token's facts. A token that went away between
// the list and the open is not there, and the search goes on.
bool answers_the_open(int why) { return why == ZM_KEY_BUSY || why == ZM_KEY_NO_ACCESS; }

// The state bits of an exchange under way: a token that shows none is idle.
// The sequence bits number a response's chunks, each of which comes with
// response-ready: alone they tell nothing.
constexpr uint8_t kExchangeBits =
    ZM_STATE_RESPONSE_READY | ZM_STATE_WRITE_PENDING | ZM_STATE_AWAITING_TOUCH;
constexpr int kStateByte = 7;

int read_status_report(zm_key *key, uint8_t (&report)[kReportSize]) {
    std::memset(report, 0, sizeof report);
    return zm::read_report(key, kHidFeatureReport, 0, report, kReportSize);
}

// The status record of a status report: its bytes 1..6, the touch level
// in host order.
void status_of(const uint8_t (&report)[kReportSize], zm_status *status) {
    std::memcpy(status, report + 1, sizeof *status);
    status->touch_level = zm_endian_swap_16(status->touch_level);
}

}  // namespace

namespace zm {

bool usb_started() { return started_here(); }

int idle_status(zm_key *key, zm_status *status) {
    uint8_t report[kReportSize];
    if (!read_status_report(key, report)) return 0;
    if ((report[kStateByte] & kExchangeBits) != 0) {
        // A write the token is still taking in ends by itself; one that
        // outlasts its time, a response nobody reads and a touch nobody
        // gives end by the reset report.
        const uint8_t state = report[kStateByte];
        const bool writing = (state & ZM_STATE_WRITE_PENDING) != 0 &&
                             (state & (ZM_STATE_RESPONSE_READY | ZM_STATE_AWAITING_TOUCH)) == 0;
        // Past its time (or turned into a touch wait), the write is ended
        // below; a token that fails a read meanwhile fails the open.
        if (writing &&
            !zm_wait_for_key_status(key, 0, 0, ZM_WRITE_WAIT_MS, false, ZM_STATE_WRITE_PENDING,
                                    nullptr) &&
            zm_errno != ZM_ERR_TIMEOUT && zm_errno != ZM_ERR_WOULD_BLOCK)
            return 0;
        if (!zm_force_key_update(key) || !read_status_report(key, report)) return 0;
        if ((report[kStateByte] & kExchangeBits) != 0) return fail(ZM_ERR_NOT_IDLE);
    }
    status_of(report, status);
    return 1;
}

zm_key *open_index(int index, const wait_limit &limit) {
    open_failure::forget();
    if (cancel_requested()) {
        fail(ZM_ERR_CANCELLED);
        return nullptr;
    }
    zm_key *key = nullptr;
    int noted = zm_errno;
    const zm_family *family = nullptr;
    usb::entry token{};
    {
        token_walk walk(token_walk::unreadable::no_token);
        while (key == nullptr && walk.next_family()) {
            family = &walk.family();
            if (family->family != ZM_FAMILY_PRIMARY) {
                // The second family's search alone is told.
                zm_errno = 0;
                noted = 0;
            }
            const usb::entry *at = walk.token_at(index);
            if (at == nullptr) {
                zm_errno = ZM_ERR_NO_KEY;
                continue;
            }
            token = *at;
            int why = ZM_KEY_NO_ANSWER;
            key = open_listed(token, limit, &why);
            if (key != nullptr) break;
            open_failure::note(*family, token, index, why);
            if (answers_the_open(why) || zm_errno == ZM_ERR_CANCELLED) return nullptr;
        }
    }  // the device lists go back before the token is asked anything
    if (key == nullptr) return nullptr;

    // Prove that the token answers, and is idle, before handing it out.
    zm_status proof;
    if (idle_status(key, &proof)) {
        zm_errno = noted;
        return key;
    }
    open_failure::note(*family, token, index, ZM_KEY_NO_ANSWER);
    // The close must not hide why the open failed.
    discard_key(key);
    return nullptr;
}

}  // namespace zm

extern "C" {

// see zemro.h
const char *zm_library_version(void) { return ZM_VERSION_STRING; }

// A second start would make a second context and lose the first.
// see zemro.h
int zm_init(void) {
    if (started_here()) return 1;
    if (!zm::usb::start()) {
        state = usb_state::start_failed;
        return fail(ZM_ERR_USB);
    }
    state = usb_state::started;
    started_by = getpid();
    return 1;
}

// A stop after a failed start keeps that failure's result to explain it:
// the caller's second message repeats the first.
// see zemro.h
int zm_release(void) {
    if (state == usb_state::start_failed) return fail(ZM_ERR_USB);
    if (state != usb_state::started) return zm::refuse(ZM_USB_NOT_STARTED);
    // A child of fork leaves its parent's stack alone: stopping libusb's
    // copy would wait for threads that the child does not have.
    if (started_by == getpid()) zm::usb::stop();
    state = usb_state::stopped;
    return 1;
}

// see zemro.h
zm_key *zm_open_key(int index) { return zm::open_index(index, {ZM_BUSY_WAIT_MS, zm::kNoDeadline}); }

// see zemro.h
zm_key *zm_open_first_key(void) { return zm_open_key(0); }

// Null is allowed so that zm_close_key(zm_open_key(i)) is always safe.
// see zemro.h
int zm_close_key(zm_key *key) { return key == nullptr ? 1 : zm::close_key(key); }

// see zemro.h
int zm_read_from_key(zm_key *key, uint8_t /*slot*/, void *buffer, unsigned int size,
                     unsigned int *count) {
    if (size > kReportDataSize) return fail(ZM_ERR_WRONG_SIZE);
    uint8_t report[kReportSize] = {};
    if (!zm::read_report(key, kHidFeatureReport, 0, report, kReportSize)) return 0;
    // Byte 0 of a report is not part of the data the token hands out.
    std::memcpy(buffer, report + 1, size);
    *count = size;
    return 1;
}

// see zemro.h
int zm_get_status(zm_key *key, zm_status *status) {
    if (status == nullptr) return fail(ZM_ERR_NO_STATUS);
    uint8_t report[kReportSize];
    if (!read_status_report(key, report)) return 0;
    status_of(report, status);
    return 1;
}

// see zemro.h
int zm_check_firmware_version2(zm_status *status) {
    if (status == nullptr) return fail(ZM_ERR_NO_STATUS);
    if (firmware_supported(status->version_major, status->version_minor)) return 1;
    return fail(ZM_ERR_FIRMWARE);
}

// see zemro.h
int zm_check_firmware_version(zm_key *key) {
    zm_status status;
    if (!zm_get_status(key, &status)) return 0;
    return zm_check_firmware_version2(&status);
}

// see zemro.h
int zm_get_key_vid_pid(zm_key *key, int *vendor_id, int *product_id) {
    return zm::key_ids(key, vendor_id, product_id);
}

// The host's byte order is known when the library is built.
// see zemro.h
uint16_t zm_endian_swap_16(uint16_t value) {
    if constexpr (std::endian::native == std::endian::little) return value;
    return static_cast<uint16_t>((value << 8) | (value >> 8));
}

}  // extern "C"
