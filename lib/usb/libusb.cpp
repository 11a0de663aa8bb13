// USB backend over libusb-1.0 (the seam: zm_usb.h). The token is opened
// through usbfs, its kernel driver detached while it is open, and every
// report is one control transfer with interface 0 claimed around it.
//
// The kept result is libusb's own code (or a count of bytes), whose name
// error_text gives.
#include "usb/zm_usb.h"
#include "usb/location.h"

#include <libusb.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace zm::usb {
namespace {

libusb_context *usb_ctx = nullptr;
// Per thread, as the core's kept text is: each thread is told its own results.
thread_local int kept = 0;
// What forget_result leaves: no libusb result, nor count, is this.
constexpr int kForgotten = INT_MIN;

constexpr unsigned int kTransferTimeoutMs = 1000;
constexpr uint8_t kHidSetReport = 0x09;
constexpr uint8_t kHidGetReport = 0x01;
// Class requests to interface 0, host to device and device to host.
constexpr uint8_t kHostToInterface = 0x21;
constexpr uint8_t kInterfaceToHost = 0xA1;
constexpr int kInterface = 0;

constexpr std::array<const char *, 13> kUsbTexts = {
    "Success (no error)",
    "Input/output error",
    "Invalid parameter",
    "Access denied (insufficient permissions)",
    "No such device (it may have been disconnected)",
    "Entity not found",
    "Resource busy",
    "Operation timed out",
    "Overflow",
    "Pipe error",
    "System call interrupted (perhaps due to signal)",
    "Insufficient memory",
    "Operation not supported or unimplemented on this platform",
};

// The seam's device is libusb's handle itself.
libusb_device_handle *handle_of(zm_usb_device *device) {
    return reinterpret_cast<libusb_device_handle *>(device);
}

// One control transfer with interface 0 claimed around it, released after
// it whatever the transfer did: the bytes moved, or -1. A failed release
// fails a full transfer; a short one stays short.
int transfer(zm_usb_device *device, uint8_t request_type, uint8_t request, int report_type,
             int report_number, uint8_t *buffer, int size) {
    libusb_device_handle *handle = handle_of(device);
    kept = libusb_claim_interface(handle, kInterface);
    if (kept != 0) return -1;
    const auto value = static_cast<uint16_t>((report_type << 8) | report_number);
    const int result = libusb_control_transfer(handle, request_type, request, value, kInterface,
                                               buffer, static_cast<uint16_t>(size),
                                               kTransferTimeoutMs);
    kept = result;
    const int released = libusb_release_interface(handle, kInterface);
    if (result < size) return result < 0 ? -1 : result;
    if (released < 0) {
        kept = released;
        return -1;
    }
    return result;
}

// Detach a bound kernel driver and make configuration 1 active. Nothing
// here fails the open; each result is kept.
void prepare(libusb_device_handle *handle) {
    kept = libusb_kernel_driver_active(handle, kInterface);
    if (kept == 1) kept = libusb_detach_kernel_driver(handle, kInterface);
    if (kept != 0) return;
    int configuration = 0;
    kept = libusb_get_configuration(handle, &configuration);
    if (kept == 0 && configuration != 1) kept = libusb_set_configuration(handle, 1);
}

// The records of /sys/bus/usb/devices, read once per list and only when a
// device's port path names none.
struct usb_records {
    std::array<usb_record, kMostUsbRecords> records;
    size_t count = 0;
    bool read = false;
};

// The device's USB port path, the name of its sysfs record: on Linux the
// bus and port numbers give it; a record named otherwise is found by the
// device's address. Empty when neither finds one.
void locate(libusb_device *device, usb_records &known, char *location) {
    location[0] = '\0';
    std::array<uint8_t, 7> ports{};  // USB 3 allows seven tiers of hubs
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    const int bus = libusb_get_bus_number(device);
    if (depth > 0) {
        int at = std::snprintf(location, ZM_LOCATION_SIZE, "%d-%d", bus, ports[0]);
        for (int i = 1; i < depth && at > 0 && at < ZM_LOCATION_SIZE; ++i)
            at += std::snprintf(location + at, static_cast<size_t>(ZM_LOCATION_SIZE - at), ".%d",
                                ports[static_cast<size_t>(i)]);
        char path[64];
        std::snprintf(path, sizeof path, "/sys/bus/usb/devices/%s", location);
        if (at > 0 && at < ZM_LOCATION_SIZE && access(path, F_OK) == 0) return;
        location[0] = '\0';
    }
    if (!known.read) {
        known.count = read_usb_records(known.records.data(), known.records.size());
        known.read = true;
    }
    const int address = libusb_get_device_address(device);
    for (size_t i = 0; i < known.count; ++i) {
        if (known.records[i].bus != bus || known.records[i].address != address) continue;
        std::memcpy(location, known.records[i].location, ZM_LOCATION_SIZE);
        return;
    }
}

}  // namespace

bool start() {
    kept = libusb_init(&usb_ctx);
    return kept == 0;
}

void stop() {
    libusb_exit(usb_ctx);
    usb_ctx = nullptr;
}

listing list(int vendor_id, device_list *out) {
    out->count = 0;
    libusb_device **devices = nullptr;
    const ssize_t listed = libusb_get_device_list(usb_ctx, &devices);
    // A count of 0 still hands back a list that must be freed; a negative
    // one hands back none.
    if (listed < 0) {
        kept = static_cast<int>(listed);
        return listing::no_list;
    }
    usb_records known;
    for (libusb_device **dev = devices; *dev != nullptr; ++dev) {
        libusb_device_descriptor desc;
        const int described = libusb_get_device_descriptor(*dev, &desc);
        if (described != 0) {
            kept = described;
            libusb_free_device_list(devices, 1);
            out->count = 0;
            return listing::unreadable;
        }
        if (desc.idVendor != vendor_id || out->count == out->entries.size()) continue;
        entry &e = out->entries[out->count++];
        e = entry{desc.idVendor, desc.idProduct, {}, *dev};
        locate(*dev, known, e.location);
        std::snprintf(e.node, sizeof e.node, "/dev/bus/usb/%03d/%03d",
                      libusb_get_bus_number(*dev), libusb_get_device_address(*dev));
    }
    out->held = static_cast<void *>(devices);
    return listing::listed;
}

void free_list(device_list *list) {
    libusb_free_device_list(static_cast<libusb_device **>(list->held), 1);
    list->held = nullptr;
    list->count = 0;
}

zm_usb_device *open(const entry &device, bool *no_access) {
    libusb_device_handle *handle = nullptr;
    // libusb takes a device it counts references of; the list holds one.
    kept = libusb_open(static_cast<libusb_device *>(device.device), &handle);
    *no_access = kept == LIBUSB_ERROR_ACCESS;
    if (kept != 0) return nullptr;
    prepare(handle);
    return reinterpret_cast<zm_usb_device *>(handle);
}

bool close(zm_usb_device *device) {
    libusb_device_handle *handle = handle_of(device);
    // A release that failed leaves interface 0 claimed, and a claimed
    // interface takes no driver back: give it up first. libusb does nothing
    // for an interface it does not hold claimed, so this costs no transfer.
    (void)libusb_release_interface(handle, kInterface);
    const int attached = libusb_attach_kernel_driver(handle, kInterface);
    libusb_close(handle);
    // Not found: there was no driver to put back, the usual case. No device:
    // the token is gone, and its driver with it.
    if (attached == 0 || attached == LIBUSB_ERROR_NOT_FOUND || attached == LIBUSB_ERROR_NO_DEVICE)
        return true;
    kept = attached;
    return false;
}

// In a child of fork, libusb may do no more than close: closing the file
// copy neither releases the claim nor touches the driver, which go with
// the last close of the open file, the parent's.
void drop(zm_usb_device *device) { libusb_close(handle_of(device)); }

int read(zm_usb_device *device, int report_type, int report_number, uint8_t *buffer, int size) {
    return transfer(device, kInterfaceToHost, kHidGetReport, report_type, report_number, buffer,
                    size);
}

int write(zm_usb_device *device, int report_type, int report_number, const uint8_t *buffer,
          int size) {
    // libusb takes a mutable buffer for both directions; an OUT transfer
    // only reads it.
    return transfer(device, kHostToInterface, kHidSetReport, report_type, report_number,
                    const_cast<uint8_t *>(buffer), size);
}

bool ids(zm_usb_device *device, int *vendor_id, int *product_id) {
    libusb_device_descriptor desc;
    // Not kept: the previous result stays explainable.
    if (libusb_get_device_descriptor(libusb_get_device(handle_of(device)), &desc) != 0)
        return false;
    *vendor_id = desc.idVendor;
    *product_id = desc.idProduct;
    return true;
}

const char *error_text() {
    if (kept == kForgotten) return nullptr;
    const int index = -kept;
    if (index < 0 || index >= static_cast<int>(kUsbTexts.size())) return "Other/unknown error";
    // An element of an array of texts, which cppcheck takes for an integer.
    // cppcheck-suppress CastIntegerToAddressAtReturn
    return kUsbTexts[static_cast<size_t>(index)];
}

void forget_result() { kept = kForgotten; }

}  // namespace zm::usb
