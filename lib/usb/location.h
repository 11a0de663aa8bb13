// location.h: the USB port path of a device, for the backends of lib/usb/
// on Linux: the name of the device's record under /sys/bus/usb/devices,
// which the core's token lock locks (zm::usb::entry.location).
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

}  // namespace zm::usb

#endif  // ZM_USB_LOCATION_H
