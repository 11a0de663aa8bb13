// The key of one open token: the core's own, around the backend's device,
// with the token's lock and the ids the device was listed with. Its
// definition stays in this file: everywhere else, as to callers, a key is
// opaque.
#include "zm_internal.h"

#include <unistd.h>

#include <new>

using zm::fail;

struct zm_key {
    zm_usb_device *device;
    int vendor_id;  // as listed; 0 for a key around a device opened elsewhere
    int product_id;
    int lock;  // zm::lock_token's file, -1 when the token has no record to lock
    pid_t owner;  // the process that opened it; a child of fork only drops its copy
};

namespace {

bool inherited(const zm_key *key) { return key->owner != getpid(); }

// Closes the key's device, then lets others have the token: the backend's
// close result. In a child of fork the device, its lock and the driver are
// the parent's, shared through the open files: the child drops its copies
// of the files and nothing else.
bool close_device(zm_key *key) {
    bool closed = true;
    if (inherited(key)) {
        zm::usb::drop(key->device);
        if (key->lock >= 0) close(key->lock);
    } else {
        closed = zm::usb::close(key->device);
        zm::release_token(key->lock);
    }
    delete key;
    return closed;
}

// What a report's move came to: 1, or 0 with the code. Part of a report is
// no report: read, the rest of the buffer would pass for bytes the token
// never sent; written, the token never saw its state byte.
int judged(int moved, int size) {
    if (moved < 0) return fail(ZM_ERR_USB);
    if (moved == 0) return fail(ZM_ERR_NO_DATA);
    if (moved < size) return fail(ZM_ERR_WRONG_SIZE);
    return 1;
}

}  // namespace

namespace zm {

zm_key *open_listed(const usb::entry &device, const wait_limit &limit, int *why) {
    *why = ZM_KEY_NO_ANSWER;
    int lock = -1;
    switch (lock_token(device.location, device.node, limit, &lock)) {
    case lock_result::busy:
        *why = ZM_KEY_BUSY;
        refuse(ZM_USB_IN_USE);
        return nullptr;
    case lock_result::open_here:
        *why = ZM_KEY_BUSY;
        refuse(ZM_USB_OPEN_HERE);
        return nullptr;
    case lock_result::gone: fail(ZM_ERR_NO_KEY); return nullptr;
    case lock_result::cancelled: fail(ZM_ERR_CANCELLED); return nullptr;
    case lock_result::taken:
    case lock_result::unlockable: break;
    }
    auto *key = new (std::nothrow) zm_key();
    if (key == nullptr) {
        release_token(lock);
        fail(ZM_ERR_NO_MEMORY);
        return nullptr;
    }
    bool no_access = false;
    zm_usb_device *opened = usb::open(device, &no_access);
    if (opened == nullptr) {
        if (no_access) *why = ZM_KEY_NO_ACCESS;
        release_token(lock);
        delete key;
        fail(ZM_ERR_USB);
        return nullptr;
    }
    *key = zm_key{opened, device.vendor_id, device.product_id, lock, getpid()};
    return key;
}

void discard_key(zm_key *key) {
    const int code = zm_errno;
    const char *kept = zm_usb_strerror();
    (void)close_device(key);
    keep_text(kept);
    zm_errno = code;
}

zm_key *key_around(zm_usb_device *device) {
    auto *key = new (std::nothrow) zm_key;
    if (key == nullptr) {
        fail(ZM_ERR_NO_MEMORY);
        return nullptr;
    }
    *key = zm_key{device, 0, 0, -1, getpid()};
    return key;
}

int read_report(zm_key *key, int report_type, int report_number, uint8_t *buffer, int size) {
    if (inherited(key)) return refuse(ZM_USB_OTHER_PROCESS);
    if (size <= 0 || size > kReportSize) return fail(ZM_ERR_WRONG_SIZE);
    return judged(usb::read(key->device, report_type, report_number, buffer, size), size);
}

int write_report(zm_key *key, int report_type, int report_number, const uint8_t *buffer, int size) {
    if (inherited(key)) return refuse(ZM_USB_OTHER_PROCESS);
    if (size <= 0 || size > kReportSize) return fail(ZM_ERR_WRONG_SIZE);
    return judged(usb::write(key->device, report_type, report_number, buffer, size), size);
}

int close_key(zm_key *key) { return close_device(key) ? 1 : fail(ZM_ERR_USB); }

int key_ids(zm_key *key, int *vendor_id, int *product_id) {
    if (inherited(key)) return refuse(ZM_USB_OTHER_PROCESS);
    int vendor = key->vendor_id;
    int product = key->product_id;
    if (!usb::ids(key->device, &vendor, &product)) return fail(ZM_ERR_USB);
    *vendor_id = vendor;
    *product_id = product;
    return 1;
}

}  // namespace zm
