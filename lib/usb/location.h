// location.h: the USB port path of a device, for the backends of lib/usb/
// on Linux: the name of the device's record under /sys/bus/usb/devices,
// which the core's token lock locks (zm::usb::entry.location); and those
// records themselves, for a backend that must know a device its stack does
// not list.
#ifndef ZM_USB_LOCATION_H
#define ZM_USB_LOCATION_H

#include "zemro.h"

#include <cstddef>

namespace zm::usb {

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

// Room for a record's place in the sysfs device tree, its NUL included.
inline constexpr size_t kMostTreePath = 256;
// The place in the sysfs device tree of the record that link (a link of
// /sys/bus or /sys/class) leads to, relative to /sys
// ("devices/pci0000:00/0000:00:14.0/usb1/1-2"): udev, and so hidapi, list
// devices in the string order of these places. false when link is none, or
// its place is longer than size allows.
bool tree_path_of(const char *link, char *path, size_t size);
// A USB device of a vendor, as its record under /sys/bus/usb/devices tells
// it, whether or not a kernel driver is bound to any of its interfaces.
struct usb_device_record {
    int product_id;
    char location[ZM_LOCATION_SIZE];
    char tree_path[kMostTreePath];
    // Interface 0 of the active configuration is a HID interface, with a
    // driver bound or not.
    bool hid_interface;
};
// Reads the records of the USB devices of vendor_id, at most capacity of
// them, into records and their number into *count, in no set order; false
// when there is no /sys/bus/usb/devices to read (no sysfs).
bool read_vendor_records(int vendor_id, usb_device_record *records, size_t capacity,
                         size_t *count);

}  // namespace zm::usb

#endif  // ZM_USB_LOCATION_H
