// zm_usb.h: the seam between the library's core and its USB backend, and
// nothing else. The backend (one file of lib/usb/, which
// cmake/usb_backend.cmake picks) is the only code that calls the USB stack;
// it moves bytes and keeps the stack's last result for zm_usb_strerror.
// Everything the library decides stays in the core: the key and its token
// lock, whether the library is started, its own refusals and their texts,
// the families and the index that counts their tokens, and what each
// failure means to the caller (zm_errno). No function here sets zm_errno.
//
// "Keeps its result": the backend remembers the stack's result, in its own
// encoding, for error_text: the calling thread's own result, as the core
// keeps its texts per thread. Each contract says what it keeps. Threads may
// call at once, each on devices of its own (start and stop apart), as far
// as the stack allows: libusb does; hidapi keeps its last failure of an open
// or a list process-wide, so two of those may not run at once.
#ifndef ZM_USB_H
#define ZM_USB_H

#include "zemro.h"

#include <array>
#include <cstddef>
#include <cstdint>

// An open device, the backend's own (libusb's device handle, hidapi's
// hid_device): the core holds it in the key and never looks inside.
struct zm_usb_device;

namespace zm::usb {

inline constexpr size_t kNodeSize = 64;

// One device of the vendor, as the stack lists it.
struct entry {
    int vendor_id;
    int product_id;
    // USB port path ("1-2.4"), the name of the device's record under
    // /sys/bus/usb/devices (the token lock's record); empty where the
    // backend cannot tell it.
    char location[ZM_LOCATION_SIZE];
    void *device;  // the backend's own handle of the listed device, for open
    // The device node open opens ("/dev/bus/usb/001/004", "/dev/hidraw0"):
    // the token lock's file where there is no sysfs record; empty where
    // the backend cannot tell it.
    char node[kNodeSize] = {};
};

// More devices of one vendor than any machine has; list drops the rest.
inline constexpr size_t kMostDevices = 128;

// The devices list found, in the stack's order; the backend's own list
// stays held (its handles valid) until free_list.
struct device_list {
    std::array<entry, kMostDevices> entries;
    size_t count = 0;
    void *held = nullptr;  // the backend's own list
};

enum class listing {
    listed,      // *out holds the devices, and the list is held until free_list
    no_list,     // the stack gave no list at all (its result kept); nothing held
    unreadable,  // a device of the list could not be read (its result kept); nothing held
};

// Starts the stack: true, or false with its result kept. The core calls it
// only while the library is not started. Keeps: libusb its result; hidapi
// a failure's text.
bool start();
// Stops what start started; only while started. Devices still open must
// not be used afterwards.
void stop();
// Lists the devices of vendor_id that could be tokens, in the stack's order
// (libusb: every device whose descriptor has the vendor id; hidapi: the
// vendor's USB devices that sysfs lists, with or without a HID node, each
// once and reached through the node of its interface 0, in the order of
// those nodes; without sysfs, the nodes alone), with their product ids and
// locations. Keeps only a failure: the list's own, or the first unreadable
// descriptor's, which abandons the list.
listing list(int vendor_id, device_list *out);
// Gives back a list that list held; its entries' handles go with it.
void free_list(device_list *list);
// Opens a device of a held list and prepares it for reports (libusb:
// detaches a kernel driver from interface 0, makes configuration 1 active;
// nothing there fails the open). Null on failure, with *no_access set when
// the device node refused this user (hidapi: a device without a node fails,
// not refused). Keeps: libusb the open's and the preparation's results;
// hidapi a failure's text.
zm_usb_device *open(const entry &device, bool *no_access);
// Hands the device back (libusb: gives up any claim of interface 0 and
// re-attaches its kernel driver) and closes it, on every path: the device
// is gone after the call. false, with the result kept, only when a driver
// could not be put back (none to put back, or a device that is gone, is
// success).
bool close(zm_usb_device *device);
// Drops this process's copy of a device that another process opened (the
// parent of a fork): closes the stack's handle and frees it, giving nothing
// back (no claim released, no driver attached), since the device, shared
// through the open file, is still the other process's. Keeps nothing.
void drop(zm_usb_device *device);
// Moves one report of size bytes (1 to 8) from the device: report_type 3
// is the feature report. The number of bytes that came (0 to size: buffer
// holds them, and nothing is promised of the rest), or -1 when the stack
// failed. Keeps: libusb every result (the claim's, the transfer's count, a
// failed release's, which fails a full report); hidapi the text of a
// failure or of a short report.
int read(zm_usb_device *device, int report_type, int report_number, uint8_t *buffer,
         int size);
// Moves one report of size bytes (1 to 8) to the device: the number of
// bytes that went, or -1; keeps as read does.
int write(zm_usb_device *device, int report_type, int report_number, const uint8_t *buffer,
          int size);
// The device's USB ids as the stack reads them now: true; or false with
// both left alone and nothing kept. A backend that cannot ask an open
// device (hidapi) returns true and leaves the listed ids the core passed.
bool ids(zm_usb_device *device, int *vendor_id, int *product_id);
// Constant text of the result kept since the last forget_result, or null
// when none was; it stays valid until the backend keeps another.
const char *error_text();
// The core has kept a result of its own (a refusal): error_text is null
// until the backend keeps another.
void forget_result();

}  // namespace zm::usb

#endif  // ZM_USB_H
