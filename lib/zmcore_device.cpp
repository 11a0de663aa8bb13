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


}  // namespace

extern "C" {

// see zemro.h
int zm_init(void) { return _zmusb_start(); }

// see zemro.h
int zm_release(void) { return _zmusb_stop(); }

// see zemro.h
zm_key *zm_open_key(int index) {
    const zm_family &first = kFamilies[0];
    const zm_family &second = kFamilies[1];
    zm_key *key = _zmusb_open_device(first.vendor_id, first.product_ids, first.count, index);
    int noted = zm_errno;
    if (key == nullptr) {
        // A token of the first family that is held elsewhere is the one
        // asked for: that, not the second family's search, is the answer.
        if (zm_errno == ZM_ERR_USB && _zmusb_refused(ZM_USB_IN_USE)) return nullptr;
        // The second family gets its own search, counted from 0 again.
        zm_errno = 0;
        noted = 0;
        key = _zmusb_open_device(second.vendor_id, second.product_ids, second.count, index);
        if (key == nullptr) return nullptr;
    }

    // Prove that the token answers before handing it out.
    zm_status proof;
    if (zm_get_status(key, &proof)) {
        zm_errno = noted;
        return key;
    }
    // The close must not hide why the open failed.
    const int status_error = zm_errno;
    _zmusb_discard_device(key);
    zm_errno = status_error;
    return nullptr;
}

// see zemro.h
zm_key *zm_open_first_key(void) { return zm_open_key(0); }

// Null is allowed so that zm_close_key(zm_open_key(i)) is always safe.
// see zemro.h
int zm_close_key(zm_key *key) { return key == nullptr ? 1 : _zmusb_close_device(key); }

// see zemro.h
int zm_read_from_key(zm_key *key, uint8_t /*slot*/, void *buffer, unsigned int size,
                     unsigned int *count) {
    if (size > kReportDataSize) return fail(ZM_ERR_WRONG_SIZE);
    uint8_t report[kReportSize] = {};
    if (!_zmusb_read(key, kHidFeatureReport, 0, report, kReportSize)) return 0;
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
    return _zmusb_get_vid_pid(key, vendor_id, product_id);
}

// The host's byte order is known when the library is built.
// see zemro.h
uint16_t zm_endian_swap_16(uint16_t value) {
    if constexpr (std::endian::native == std::endian::little) return value;
    return static_cast<uint16_t>((value << 8) | (value >> 8));
}

}  // extern "C"
