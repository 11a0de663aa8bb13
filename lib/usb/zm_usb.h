// zm_usb.h: the seam between the library's core and its USB backend, and
// nothing else. One backend is built (cmake/usb_backend.cmake picks its file
// in lib/usb/); it is the only code that calls the USB stack.
#ifndef ZM_USB_H
#define ZM_USB_H

#include "zemro.h"

#include <cstdint>

enum zm_usb_refusal : int;

// What a backend's search found: one device of a family, in the order in
// which the index of _zmusb_open_device counts them. Valid only inside the
// visit that receives it.
struct zm_usb_found {
    int vendor_id;
    int product_id;
    // USB port path ("1-2.4"), the name of the device's record under
    // /sys/bus/usb/devices; empty where the backend cannot tell it.
    char location[ZM_LOCATION_SIZE];
    void *device;  // the backend's own handle of the listed device
};
using zm_usb_visit = void (*)(void *context, zm_usb_found *found);

extern "C" {

// The USB backend, one of lib/usb/libusb.cpp and lib/usb/hidapi.cpp
// (cmake/usb_backend.cmake picks it): the only code that calls the USB
// stack. The backend defines struct zm_key, the handle of one open token,
// which holds the token's lock (zmcore_lock.cpp) from the open until the
// close or discard. Every function sets zm_errno only when it fails, and
// keeps the stack's result (or a refusal, _zmusb_refuse) for
// _zmusb_strerror exactly where its contract says. One thread at a time.

// Starts the stack: 1, or 0 with ZM_ERR_USB (its result kept). While
// started, a second start starts nothing and returns 1.
int _zmusb_start(void);
// Stops the stack: 1, or 0 with ZM_ERR_USB when it was not started (the
// failed start's result still kept, or ZM_USB_NOT_STARTED). Keys still
// open must not be used afterwards.
int _zmusb_stop(void);
// Opens the index-th device (from 0, in the backend's device order) whose
// vendor id is vendor_id and whose product id is one of the count ids of
// product_ids. Locks it first, waiting up to ZM_BUSY_WAIT_MS for another
// holder, then prepares it (libusb: detaches a kernel driver, makes
// configuration 1 active). Null with ZM_ERR_NO_KEY (no such device),
// ZM_ERR_USB (not started, the stack's open failed, or ZM_USB_IN_USE past
// the wait) or ZM_ERR_NO_MEMORY; nothing stays locked or open then.
zm_key *_zmusb_open_device(int vendor_id, const int *product_ids, int count,
                           int index);
// Calls visit for each device that _zmusb_open_device would count, in its
// order, with the device list held; the visit may open the device with
// _zmusb_open_found. 1, or 0 with ZM_ERR_USB (not started, or the device
// list or a descriptor could not be read: nothing more is visited).
int _zmusb_each_device(int vendor_id, const int *product_ids, int count,
                       zm_usb_visit visit, void *context);
// Opens a device found by _zmusb_each_device as _zmusb_open_device opens
// its choice, waiting up to wait_ms for its lock. Null on failure, with
// zm_errno set and *why ZM_KEY_BUSY (the lock stayed held: ZM_ERR_USB with
// ZM_USB_IN_USE), ZM_KEY_NO_ACCESS (the device node refused this user) or
// ZM_KEY_NO_ANSWER (any other failure).
zm_key *_zmusb_open_found(zm_usb_found *found, unsigned int wait_ms, int *why);
// Hands a detached kernel driver back, closes the device and drops the
// lock, on every path: the key is gone after the call. 1, or 0 with
// ZM_ERR_USB when a driver could not be put back (see zm_close_key).
int _zmusb_close_device(zm_key *key);
// The same for a key that is being given up after a failure: whatever the
// driver does, zm_errno and the kept result stay as that failure set them.
void _zmusb_discard_device(zm_key *key);
// Moves one report of size bytes (at most kReportSize) from the token:
// report_type 3 is the feature report. The byte count, or 0 with ZM_ERR_USB
// (the stack's result kept), ZM_ERR_NO_DATA (no byte came) or
// ZM_ERR_WRONG_SIZE (fewer than size bytes came).
int _zmusb_read(zm_key *key, int report_type, int report_number,
                uint8_t *buffer, int size);
// Moves one report of size bytes to the token, judged as a read is: 1, or
// 0 with ZM_ERR_USB (the stack's result kept), ZM_ERR_NO_DATA (no byte
// went) or ZM_ERR_WRONG_SIZE (fewer than size bytes went).
int _zmusb_write(zm_key *key, int report_type, int report_number,
                 const uint8_t *buffer, int size);
// The open device's USB ids: 1, or 0 with ZM_ERR_USB and both left alone.
int _zmusb_get_vid_pid(zm_key *key, int *vendor_id, int *product_id);
// Constant text of the kept result; never null.
const char *_zmusb_strerror(void);
// Keeps the refusal for _zmusb_strerror, sets ZM_ERR_USB and returns 0.
int _zmusb_refuse(zm_usb_refusal why);
// Whether the kept result is that refusal.
bool _zmusb_refused(zm_usb_refusal why);
// libusb backend only: a key around a handle opened elsewhere (the libusb
// stand-in's tests and the fuzz targets), with no lock; zm_close_key
// closes the handle. Null with ZM_ERR_NO_MEMORY.
zm_key *_zmusb_key_for_handle(void *handle);

}  // extern "C"

#endif  // ZM_USB_H
