// Device-level operations: start, stop, open, close, status and ids.
#include "zm_internal.h"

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

// Which failures of the first family's open answer zm_open_key instead of
// the second family's search: a token held elsewhere, or one that refused
// this user, is the one asked for, and reading another token in its place
// would hand out the wrong token's facts. A token that went away between
// the list and the open is not there, and the search goes on.
bool answers_the_open(int why) { return why == ZM_KEY_BUSY || why == ZM_KEY_NO_ACCESS; }

}  // namespace

namespace zm {

bool usb_started() { return state == usb_state::started; }

}  // namespace zm

extern "C" {

// A second start would make a second context and lose the first.
// see zemro.h
int zm_init(void) {
    if (state == usb_state::started) return 1;
    if (!zm::usb::start()) {
        state = usb_state::start_failed;
        return fail(ZM_ERR_USB);
    }
    state = usb_state::started;
    return 1;
}

// A stop after a failed start keeps that failure's result to explain it:
// the caller's second message repeats the first.
// see zemro.h
int zm_release(void) {
    if (state == usb_state::start_failed) return fail(ZM_ERR_USB);
    if (state != usb_state::started) return zm::refuse(ZM_USB_NOT_STARTED);
    zm::usb::stop();
    state = usb_state::stopped;
    return 1;
}

// see zemro.h
zm_key *zm_open_key(int index) {
    zm_key *key = nullptr;
    int noted = zm_errno;
    {
        zm::token_walk walk(zm::token_walk::unreadable::no_token);
        while (key == nullptr && walk.next_family()) {
            if (walk.family().family != ZM_FAMILY_PRIMARY) {
                // The second family's search alone is told.
                zm_errno = 0;
                noted = 0;
            }
            const zm::usb::entry *token = walk.token_at(index);
            if (token == nullptr) {
                zm_errno = ZM_ERR_NO_KEY;
                continue;
            }
            int why = ZM_KEY_NO_ANSWER;
            key = zm::open_listed(*token, ZM_BUSY_WAIT_MS, &why);
            if (key == nullptr && answers_the_open(why)) return nullptr;
        }
    }  // the device lists go back before the token is asked anything
    if (key == nullptr) return nullptr;

    // Prove that the token answers before handing it out.
    zm_status proof;
    if (zm_get_status(key, &proof)) {
        zm_errno = noted;
        return key;
    }
    // The close must not hide why the open failed.
    zm::discard_key(key);
    return nullptr;
}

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
    unsigned int count = 0;
    if (!zm_read_from_key(key, 0, status, sizeof(zm_status), &count)) return 0;
    if (count != sizeof(zm_status)) return fail(ZM_ERR_WRONG_SIZE);
    status->touch_level = zm_endian_swap_16(status->touch_level);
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
