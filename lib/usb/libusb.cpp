// USB backend over libusb-1.0: the token is opened through usbfs, its
// kernel driver detached while it is open, and every report is one control
// transfer with interface 0 claimed around it, all inside the token lock.
//
// Every result that a caller may later want explained is kept in zml_errno,
// whose text zm_usb_strerror() gives; which results are kept is part of
// each operation's contract.
#include "zm_internal.h"

#include <libusb.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

using zm::fail;

// Opaque to callers: the open device and the lock that keeps it ours.
struct zm_key {
    libusb_device_handle *handle;
    int lock;  // zm::lock_token's file, -1 when the token has no record to lock
};

namespace {

libusb_context *usb_ctx = nullptr;
int libusb_inited = 0;
// A stop after a failed start keeps that failure's result to explain it:
// the caller's second message repeats the first.
bool start_failed = false;
int zml_errno = 0;

constexpr unsigned int kTransferTimeoutMs = 1000;
constexpr uint8_t kHidSetReport = 0x09;
constexpr uint8_t kHidGetReport = 0x01;
// Class requests to interface 0, host to device and device to host.
constexpr uint8_t kHostToInterface = 0x21;
constexpr uint8_t kInterfaceToHost = 0xA1;
constexpr int kInterface = 0;

// zml_errno values of the library's own refusals, below every libusb code.
constexpr int kRefusedBase = -1000;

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

libusb_device_handle *handle_of(zm_key *key) { return key->handle; }

// One control transfer on the claimed interface 0, which is released
// after it whatever the transfer did. Returns the transfer's result and
// keeps it in zml_errno; the release's result goes to *release_result.
int claimed_transfer(libusb_device_handle *handle, uint8_t request_type, uint8_t request,
                     int report_type, int report_number, uint8_t *buffer, int size,
                     int *release_result) {
    const auto value = static_cast<uint16_t>((report_type << 8) | report_number);
    int result = libusb_control_transfer(handle, request_type, request, value, kInterface,
                                         buffer, static_cast<uint16_t>(size),
                                         kTransferTimeoutMs);
    zml_errno = result;
    *release_result = libusb_release_interface(handle, kInterface);
    return result;
}

// What a transfer of size bytes came to, in either direction: its byte
// count, or 0 with the code. Part of a report is no report: read, the rest
// of the buffer would pass for bytes the token never sent; written, the
// token never saw its state byte. zml_errno keeps the count.
int judged(int result, int size, int released) {
    if (result < 0) return fail(ZM_ERR_USB);
    if (result == 0) return fail(ZM_ERR_NO_DATA);
    if (result < size) return fail(ZM_ERR_WRONG_SIZE);
    if (released < 0) {
        zml_errno = released;
        return fail(ZM_ERR_USB);
    }
    return result;
}

// The walk of the device list that the search and the listing share: each
// device of the family, in list order, with its descriptor read. The
// search keeps every read's result (keep); the listing only a failure, so
// that a failed open's result outlives the walk.
template <typename Visit>
int each_match(libusb_device **list, int vendor_id, const int *product_ids, int count, bool keep,
               Visit &&visit) {
    for (libusb_device **dev = list; *dev != nullptr; ++dev) {
        libusb_device_descriptor desc;
        const int read = libusb_get_device_descriptor(*dev, &desc);
        if (keep || read != 0) zml_errno = read;
        if (read != 0) return read;
        if (desc.idVendor != vendor_id) continue;
        for (int i = 0; i < count; ++i)
            if (product_ids[i] == desc.idProduct) visit(*dev, desc);
    }
    return 0;
}

// Which device of the list is the index-th match of the family, or
// ZM_ERR_NO_KEY. A failing descriptor read ends the walk at once.
int choose_device(libusb_device **list, int vendor_id, const int *product_ids, int count,
                  int index, libusb_device **chosen) {
    int matches = 0;
    const int read = each_match(list, vendor_id, product_ids, count, true,
                                [&](libusb_device *dev, const libusb_device_descriptor &) {
                                    if (matches++ == index) *chosen = dev;
                                });
    if (read != 0) *chosen = nullptr;
    return *chosen != nullptr ? 0 : ZM_ERR_NO_KEY;
}

// Detach a bound kernel driver and make configuration 1 active. Nothing
// here fails the open; each result is kept in zml_errno.
void prepare(libusb_device_handle *handle) {
    zml_errno = libusb_kernel_driver_active(handle, kInterface);
    if (zml_errno == 1) zml_errno = libusb_detach_kernel_driver(handle, kInterface);
    if (zml_errno != 0) return;
    int configuration = 0;
    zml_errno = libusb_get_configuration(handle, &configuration);
    if (zml_errno == 0 && configuration != 1) zml_errno = libusb_set_configuration(handle, 1);
}

// Hands interface 0 back to its driver, whether or not one was detached,
// closes the handle whatever that gave, and only then lets others have the
// token. Returns the attach's result.
int close_key(zm_key *key) {
    libusb_device_handle *handle = key->handle;
    // A release that failed leaves interface 0 claimed, and a claimed
    // interface takes no driver back: give it up first. libusb does nothing
    // for an interface it does not hold claimed, so this costs no transfer.
    (void)libusb_release_interface(handle, kInterface);
    const int attached = libusb_attach_kernel_driver(handle, kInterface);
    libusb_close(handle);
    zm::release_token(key->lock);
    delete key;
    return attached;
}

// The records of /sys/bus/usb/devices, read once per walk of the device
// list and only when a device's port path names none.
struct usb_records {
    std::array<zm::usb_record, zm::kMostUsbRecords> records;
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
        known.count = zm::read_usb_records(known.records.data(), known.records.size());
        known.read = true;
    }
    const int address = libusb_get_device_address(device);
    for (size_t i = 0; i < known.count; ++i) {
        if (known.records[i].bus != bus || known.records[i].address != address) continue;
        std::memcpy(location, known.records[i].location, ZM_LOCATION_SIZE);
        return;
    }
}

// Locks the device (waiting up to wait_ms), opens and prepares it. Null on
// failure with zm_errno set and *why saying what listing makes of it;
// nothing stays locked or open then.
zm_key *open_listed(libusb_device *device, const char *location, unsigned int wait_ms,
                    int *why) {
    *why = ZM_KEY_NO_ANSWER;
    auto *key = zm::new_locked_key<zm_key>(location, wait_ms, why);
    if (key == nullptr) return nullptr;
    zml_errno = libusb_open(device, &key->handle);
    if (zml_errno != 0) {
        if (zml_errno == LIBUSB_ERROR_ACCESS) *why = ZM_KEY_NO_ACCESS;
        zm::release_token(key->lock);
        delete key;
        fail(ZM_ERR_USB);
        return nullptr;
    }
    prepare(key->handle);
    return key;
}

}  // namespace

extern "C" {

int _zmusb_start(void) {
    // A second start would make a second context and lose the first.
    if (libusb_inited == 1) return 1;
    zml_errno = libusb_init(&usb_ctx);
    start_failed = zml_errno != 0;
    if (start_failed) return fail(ZM_ERR_USB);
    libusb_inited = 1;
    return 1;
}

int _zmusb_stop(void) {
    if (libusb_inited != 1)
        return start_failed ? fail(ZM_ERR_USB) : _zmusb_refuse(ZM_USB_NOT_STARTED);
    libusb_exit(usb_ctx);
    usb_ctx = nullptr;
    libusb_inited = 0;
    return 1;
}

zm_key *_zmusb_open_device(int vendor_id, const int *product_ids, int count, int index) {
    // Without a context libusb would fall back to a default one that
    // nobody started.
    if (libusb_inited != 1) {
        _zmusb_refuse(ZM_USB_NOT_STARTED);
        return nullptr;
    }
    libusb_device **list = nullptr;
    const ssize_t listed = libusb_get_device_list(usb_ctx, &list);
    // A count of 0 still hands back a list that must be freed; a negative
    // one hands back none.
    if (listed < 0) {
        zm_errno = ZM_ERR_NO_KEY;
        return nullptr;
    }

    libusb_device *chosen = nullptr;
    zm_key *key = nullptr;
    const int code = listed == 0 ? ZM_ERR_NO_KEY
                                 : choose_device(list, vendor_id, product_ids, count, index,
                                                 &chosen);
    if (code == 0) {
        char location[ZM_LOCATION_SIZE];
        usb_records known;
        locate(chosen, known, location);
        int why = 0;
        key = open_listed(chosen, location, ZM_BUSY_WAIT_MS, &why);
    } else {
        zm_errno = code;
    }
    libusb_free_device_list(list, 1);
    return key;
}

int _zmusb_each_device(int vendor_id, const int *product_ids, int count, zm_usb_visit visit,
                       void *context) {
    if (libusb_inited != 1) return _zmusb_refuse(ZM_USB_NOT_STARTED);
    libusb_device **list = nullptr;
    const ssize_t listed = libusb_get_device_list(usb_ctx, &list);
    if (listed < 0) {
        zml_errno = static_cast<int>(listed);
        return fail(ZM_ERR_USB);
    }
    usb_records known;
    const int read = each_match(list, vendor_id, product_ids, count, false,
                                [&](libusb_device *dev, const libusb_device_descriptor &desc) {
                                    zm_usb_found found{desc.idVendor, desc.idProduct, {}, dev};
                                    locate(dev, known, found.location);
                                    visit(context, &found);
                                });
    libusb_free_device_list(list, 1);
    return read == 0 ? 1 : fail(ZM_ERR_USB);
}

zm_key *_zmusb_open_found(zm_usb_found *found, unsigned int wait_ms, int *why) {
    return open_listed(static_cast<libusb_device *>(found->device), found->location, wait_ms,
                       why);
}

zm_key *_zmusb_key_for_handle(void *handle) {
    auto *key = new (std::nothrow) zm_key;
    if (key == nullptr) {
        fail(ZM_ERR_NO_MEMORY);
        return nullptr;
    }
    *key = zm_key{static_cast<libusb_device_handle *>(handle), -1};
    return key;
}

int _zmusb_close_device(zm_key *key) {
    const int attached = close_key(key);
    // Not found: there was no driver to put back, the usual case. No device:
    // the token is gone, and its driver with it.
    if (attached == 0 || attached == LIBUSB_ERROR_NOT_FOUND || attached == LIBUSB_ERROR_NO_DEVICE)
        return 1;
    zml_errno = attached;
    return fail(ZM_ERR_USB);
}

void _zmusb_discard_device(zm_key *key) { (void)close_key(key); }

int _zmusb_read(zm_key *key, int report_type, int report_number, uint8_t *buffer, int size) {
    libusb_device_handle *handle = handle_of(key);
    zml_errno = libusb_claim_interface(handle, kInterface);
    if (zml_errno != 0) return fail(ZM_ERR_USB);
    int released = 0;
    const int result = claimed_transfer(handle, kInterfaceToHost, kHidGetReport, report_type,
                                        report_number, buffer, size, &released);
    return judged(result, size, released);
}

int _zmusb_write(zm_key *key, int report_type, int report_number, const uint8_t *buffer,
                 int size) {
    libusb_device_handle *handle = handle_of(key);
    zml_errno = libusb_claim_interface(handle, kInterface);
    if (zml_errno != 0) return fail(ZM_ERR_USB);
    // libusb takes a mutable buffer for both directions; an OUT transfer
    // only reads it.
    int released = 0;
    const int result = claimed_transfer(handle, kHostToInterface, kHidSetReport, report_type,
                                        report_number, const_cast<uint8_t *>(buffer), size,
                                        &released);
    return judged(result, size, released) != 0 ? 1 : 0;
}

int _zmusb_get_vid_pid(zm_key *key, int *vendor_id, int *product_id) {
    libusb_device_descriptor desc;
    // Not kept in zml_errno: the previous result stays explainable.
    if (libusb_get_device_descriptor(libusb_get_device(handle_of(key)), &desc) != 0)
        return fail(ZM_ERR_USB);
    *vendor_id = desc.idVendor;
    *product_id = desc.idProduct;
    return 1;
}

int _zmusb_refuse(zm_usb_refusal why) {
    zml_errno = kRefusedBase - static_cast<int>(why);
    return fail(ZM_ERR_USB);
}

bool _zmusb_refused(zm_usb_refusal why) { return zml_errno == kRefusedBase - static_cast<int>(why); }

const char *_zmusb_strerror(void) {
    const int refusal = kRefusedBase - zml_errno;
    if (refusal >= 0 && refusal < kUsbRefusals)
        return zm_usb_refusal_text(static_cast<zm_usb_refusal>(refusal));
    const int index = -zml_errno;
    if (index < 0 || index >= static_cast<int>(kUsbTexts.size())) return "Other/unknown error";
    // An element of an array of texts, which cppcheck takes for an integer.
    // cppcheck-suppress CastIntegerToAddressAtReturn
    return kUsbTexts[static_cast<size_t>(index)];
}

}  // extern "C"
