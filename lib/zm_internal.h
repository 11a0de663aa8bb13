// zm_internal.h: what the library's modules share and callers never see.
// The tool does not include this; the library's own tests do.
#ifndef ZM_INTERNAL_H
#define ZM_INTERNAL_H

#include "zemro.h"

#include <cstdint>
#include <new>

// The six-byte status record, exactly as bytes 1..6 of a status report.
struct zm_status {
    uint8_t version_major;
    uint8_t version_minor;
    uint8_t version_build;
    uint8_t pgm_seq;
    uint16_t touch_level;  // host order once zm_get_status has returned
};
static_assert(sizeof(zm_status) == 6, "the status record mirrors six wire bytes");

// Every report is one HID feature report of eight bytes: seven of data and
// the state byte.
inline constexpr int kReportSize = 8;
inline constexpr int kReportDataSize = 7;
inline constexpr int kHidFeatureReport = 3;

// Failures that the library finds itself instead of hearing them from the
// USB stack. They fail with ZM_ERR_USB, and zm_usb_strerror tells their
// text until the backend keeps a result of its own again.
enum zm_usb_refusal : int {
    ZM_USB_NOT_STARTED,  // no zm_init yet, or zm_release has ended the library
    ZM_USB_IN_USE,       // another program holds the token
};
inline constexpr int kUsbRefusals = ZM_USB_IN_USE + 1;
const char *zm_usb_refusal_text(zm_usb_refusal why);

// The two device families, in the order the open's index counts them.
struct zm_family {
    int family;  // ZM_FAMILY_PRIMARY or ZM_FAMILY_SECONDARY
    int vendor_id;
    const int *product_ids;
    int count;
};
inline constexpr int kPrimaryProducts[ZM_PRIMARY_PRODUCT_COUNT] = ZM_PRIMARY_PRODUCT_IDS;
inline constexpr int kSecondaryProducts[ZM_SECONDARY_PRODUCT_COUNT] = ZM_SECONDARY_PRODUCT_IDS;
inline constexpr zm_family kFamilies[] = {
    {ZM_FAMILY_PRIMARY, ZM_PRIMARY_VENDOR_ID, kPrimaryProducts, ZM_PRIMARY_PRODUCT_COUNT},
    {ZM_FAMILY_SECONDARY, ZM_SECONDARY_VENDOR_ID, kSecondaryProducts,
     ZM_SECONDARY_PRODUCT_COUNT},
};

#include "usb/zm_usb.h"

extern "C" {

// Verified write: status, frame, wait for write-pending to clear, status,
// and judgement by the programming sequence.
int _zm_write(zm_key *key, uint8_t command, const uint8_t *payload,
              unsigned int length);

}  // extern "C"

// Whether a response buffer holds the chunks that expected_length data
// bytes and their check fill (at least one) and room for the report that
// ends the response; refused buffers fail with ZM_ERR_WRONG_SIZE before
// any transfer.
bool zm_response_buffer_fits(unsigned int buffer_size, unsigned int expected_length);

namespace zm {

// The token functions' way to fail: set the calling thread's code and
// return 0.
inline int fail(int code) {
    zm_errno = code;
    return 0;
}

// The waits sleep through this seam so that tests can count polls and
// summed sleeps instead of sleeping. A null hook restores the real sleep.
using sleep_hook = void (*)(unsigned int ms);
sleep_hook set_sleep_hook(sleep_hook hook);
void sleep_ms(unsigned int ms);

// The token lock (zmcore_lock.cpp): an exclusive flock on the token's USB
// device record in sysfs, a directory that both backends reach for the same
// device and that every user may open. flock locks belong to one open file,
// so a second open in the same process is excluded too.
enum class lock_result { taken, busy, unlockable };
// Locks the record of the device at USB port path location, polling every
// few ms through sleep_ms for up to wait_ms while another holder keeps it.
// taken: *fd holds the lock (close-on-exec) until release_token. busy: the
// holder kept it. unlockable: there is no record to lock (no sysfs, or a
// device of no port), so nobody using this library can be excluded.
lock_result lock_token(const char *location, unsigned int wait_ms, int *fd);
// Drops a lock from lock_token; -1 is no lock.
void release_token(int fd);
// The first steps of a backend's open: the token's lock, then a key (the
// backend's zm_key, every other field zero) that holds it. Null with
// zm_errno set and nothing held on failure; a busy token sets *why to
// ZM_KEY_BUSY and keeps the in-use refusal for zm_usb_strerror.
template <typename Key>
Key *new_locked_key(const char *location, unsigned int wait_ms, int *why) {
    int lock = -1;
    if (lock_token(location, wait_ms, &lock) == lock_result::busy) {
        *why = ZM_KEY_BUSY;
        _zmusb_refuse(ZM_USB_IN_USE);
        return nullptr;
    }
    Key *key = new (std::nothrow) Key();
    if (key == nullptr) {
        release_token(lock);
        fail(ZM_ERR_NO_MEMORY);
        return nullptr;
    }
    key->lock = lock;
    return key;
}
// The USB port path of the device that owns the sysfs path (a hidraw
// node's record, say), in location (ZM_LOCATION_SIZE bytes); false when
// the path holds none.
bool location_in_path(const char *sysfs_path, char *location);
// The USB devices' records under /sys/bus/usb/devices, by bus number and
// address, for a backend that knows a device by those alone.
struct usb_record {
    int bus;
    int address;
    char location[ZM_LOCATION_SIZE];
};
inline constexpr size_t kMostUsbRecords = 256;
// Reads at most capacity records; returns how many.
size_t read_usb_records(usb_record *records, size_t capacity);

}  // namespace zm

#endif  // ZM_INTERNAL_H
