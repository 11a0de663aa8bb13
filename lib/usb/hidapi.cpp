// USB backend over hidapi (the seam: zm_usb.h). The token stays with the
// system's HID driver, and every report is one feature-report request to
// it (one hidraw ioctl on Linux). Nothing is detached, configured or
// claimed, so there is nothing to give back at close.
//
// The kept result is the text of hidapi's last failure, in UTF-8; hidapi
// keeps no result of a success. What differs from libusb where a caller
// can see it: the device order (hidapi's) and these texts.
#include "usb/location.h"
#include "usb/zm_usb.h"
#include "zm_wipe.h"

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <type_traits>
#include <unistd.h>

namespace zm::usb {
namespace {

// The last failure's text, converted from hidapi's wide characters.
constexpr char kNoText[] = "Success (no error)";
constexpr char kNoReason[] = "hidapi gave no reason";
thread_local std::array<char, 256> last_error{};  // per thread, as the core's kept text
thread_local bool forgotten = false;
constexpr uint32_t kReplacement = 0xFFFD;

constexpr int kInterface = 0;
// The open of a USB device without a node for interface 0.
constexpr char kNoNode[] =
    "No HID driver is bound to the token's interface 0: it has no hidraw node";

// hidapi puts the report id ahead of the report in both directions.
constexpr size_t kIdByte = 1;
constexpr size_t kMostReport = 8;
// A report with its id: it carries a piece of a frame (a slot key, a
// challenge) or of an answer, and wipes itself on every way out.
using Report = wiped_bytes<kIdByte + kMostReport>;

// The seam's device is hidapi's own.
hid_device *device_of(zm_usb_device *device) { return reinterpret_cast<hid_device *>(device); }

// The code point at text, moving text past it. A pair of UTF-16 surrogates
// (where wchar_t has 16 bits) is one character; a lone surrogate, or a
// value no character has, is U+FFFD.
uint32_t next_char(const wchar_t *&text) {
    using unit = std::make_unsigned_t<wchar_t>;
    auto c = static_cast<uint32_t>(static_cast<unit>(*text++));
    if constexpr (sizeof(wchar_t) == 2) {
        const auto low = static_cast<uint32_t>(static_cast<unit>(*text));
        if (c >= 0xD800 && c < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
            ++text;
            return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) return kReplacement;
    return c;
}

// Keeps the UTF-8 of hidapi's text of the last failure on device (null:
// of the library), cut at the buffer's end on a character boundary.
// hidapi failing without a text gets one that says so.
void keep_failure(hid_device *device) {
    const wchar_t *text = hid_error(device);
    forgotten = false;
    size_t at = 0;
    const size_t room = last_error.size() - 1;
    while (text != nullptr && *text != L'\0') {
        const uint32_t c = next_char(text);
        std::array<char, 4> bytes{};
        size_t n = 0;
        if (c < 0x80) {
            bytes[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes[n++] = static_cast<char>(0xF0 | ((c >> 18) & 0x07));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        if (at + n > room) break;
        std::memcpy(last_error.data() + at, bytes.data(), n);
        at += n;
    }
    if (at == 0) {
        std::memcpy(last_error.data(), kNoReason, sizeof kNoReason);
        return;
    }
    last_error[at] = '\0';
}

// Keeps a text of the backend's own, in place of hidapi's.
void keep_text(const char *text) {
    forgotten = false;
    std::snprintf(last_error.data(), last_error.size(), "%s", text);
}

// What a feature-report request for size bytes came to, in either
// direction: the report's bytes (less its id), or -1. A short report keeps
// hidapi's text too.
int moved(hid_device *device, int result, int size) {
    if (result < 0) {
        keep_failure(device);
        return -1;
    }
    const int bytes = result > 1 ? result - 1 : 0;  // less the report id
    if (bytes < size) keep_failure(device);
    return bytes < size ? bytes : size;
}

// Whether the entry is a device the search counts: its interface 0, and
// each device path once, however many top-level collections hidapi lists
// for it.
bool counted(const hid_device_info *list, const hid_device_info *d, int vendor_id) {
    if (d->interface_number != kInterface || d->vendor_id != vendor_id || d->path == nullptr)
        return false;
    for (const hid_device_info *e = list; e != d; e = e->next)
        if (e->path != nullptr && std::strcmp(e->path, d->path) == 0) return false;
    return true;
}

// The place in the sysfs tree of the hidraw node at path, and the USB port
// path of the device it lies below (empty where there is none). false where
// the node has no record (a platform without hidraw).
bool locate(const char *path, char *location, char *tree) {
    location[0] = '\0';
    tree[0] = '\0';
    constexpr char kDev[] = "/dev/";
    if (std::strncmp(path, kDev, sizeof kDev - 1) != 0) return false;
    char record[64];
    std::snprintf(record, sizeof record, "/sys/class/hidraw/%s", path + sizeof kDev - 1);
    if (!tree_path_of(record, tree, kMostTreePath)) return false;
    if (!location_in_path(tree, location)) location[0] = '\0';
    return true;
}

// A device of the list being made, with its place in the sysfs tree, which
// orders the list.
struct placed {
    std::array<char, kMostTreePath + 1> place;
    entry device;
};

// The list in the making, and the vendor's USB devices, as sysfs tells
// them: too large for the stack, and one thread at a time lists.
std::array<placed, kMostDevices> rows;
std::array<usb_device_record, kMostDevices> records;

// Each node hidapi lists (interface 0, each path once), in hidapi's order,
// where there is no sysfs to tell the USB devices.
void list_nodes(hid_device_info *devices, int vendor_id, device_list *out) {
    for (hid_device_info *d = devices; d != nullptr; d = d->next) {
        if (!counted(devices, d, vendor_id) || out->count == out->entries.size()) continue;
        entry &e = out->entries[out->count++];
        e = entry{d->vendor_id, d->product_id, {}, d};
        std::array<char, kMostTreePath> tree{};
        locate(d->path, e.location, tree.data());
        std::snprintf(e.node, sizeof e.node, "%s", d->path);
    }
}

}  // namespace

// hidapi keeps one state for the whole process, without a count of its
// users, and hid_init does nothing where it has started already. So the
// start asks for it, whoever started it first, and the stop leaves it
// running: hid_exit would end it for an application (or another library)
// that uses hidapi itself. Its resources go with the process, or with the
// application's own hid_exit.
bool start() {
    if (hid_init() == 0) return true;
    keep_failure(nullptr);
    return false;
}

void stop() {}

// A token is a USB device whether or not its HID node exists: a libusb
// program that holds a token has detached the HID driver, and with it the
// node, until it lets go. So the list is the vendor's USB devices whose
// interface 0 is a HID interface, as sysfs tells them, each with that
// interface's node when there is one, and the nodes of no USB device
// besides; in the string order of their places in the sysfs tree. A
// node's place lies below its USB device's, so this is hidapi's own order
// while every device has its node, and a device keeps its place when its
// node goes. An empty list is no failure: hidapi says nothing else of one.
listing list(int vendor_id, device_list *out) {
    out->count = 0;
    hid_device_info *devices = hid_enumerate(static_cast<unsigned short>(vendor_id), 0);
    out->held = devices;
    size_t usb_devices = 0;
    if (!read_vendor_records(vendor_id, records.data(), records.size(), &usb_devices)) {
        list_nodes(devices, vendor_id, out);
        return listing::listed;
    }
    // Only a device whose interface 0 is a HID interface has, or had, the
    // node of a token; another is no token to hidapi, node or not.
    size_t n = 0;
    for (size_t i = 0; i < usb_devices; ++i) {
        const usb_device_record &r = records[i];
        if (!r.hid_interface) continue;
        placed &row = rows[n++];
        row.device = entry{vendor_id, r.product_id, {}, nullptr};
        std::memcpy(row.device.location, r.location, sizeof r.location);
        // With the separator behind it, the device's place sorts among the
        // others as its node's would: the node's place begins with it.
        std::snprintf(row.place.data(), row.place.size(), "%s/", r.tree_path);
    }
    const size_t devices_with_hid = n;
    for (hid_device_info *d = devices; d != nullptr; d = d->next) {
        if (!counted(devices, d, vendor_id)) continue;
        std::array<char, ZM_LOCATION_SIZE> location{};
        std::array<char, kMostTreePath> tree{};
        locate(d->path, location.data(), tree.data());
        placed *device = nullptr;
        for (size_t i = 0; i < devices_with_hid && location[0] != '\0'; ++i)
            if (std::strcmp(rows[i].device.location, location.data()) == 0) device = &rows[i];
        if (device != nullptr && device->device.device == nullptr) {
            device->device.device = d;
            std::snprintf(device->device.node, sizeof device->device.node, "%s", d->path);
            continue;
        }
        // A node of no USB device listed (on another bus, or plugged in
        // between the two looks) stands on its own.
        if (n == rows.size()) continue;
        placed &row = rows[n++];
        row.device = entry{d->vendor_id, d->product_id, {}, d};
        std::memcpy(row.device.location, location.data(), location.size());
        std::snprintf(row.device.node, sizeof row.device.node, "%s", d->path);
        std::memcpy(row.place.data(), tree.data(), tree.size());
    }
    std::sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n),
              [](const placed &a, const placed &b) {
                  return std::strcmp(a.place.data(), b.place.data()) < 0;
              });
    for (size_t i = 0; i < n && out->count < out->entries.size(); ++i)
        out->entries[out->count++] = rows[i].device;
    return listing::listed;
}

void free_list(device_list *list) {
    hid_free_enumeration(static_cast<hid_device_info *>(list->held));
    list->held = nullptr;
    list->count = 0;
}

zm_usb_device *open(const entry &device, bool *no_access) {
    *no_access = false;
    if (device.device == nullptr) {
        // No node: a holder that uses this library, which detaches the
        // driver, holds the token lock too, and the core would not have
        // asked. So no driver is bound, or a program that takes no token
        // lock has detached it.
        keep_text(kNoNode);
        return nullptr;
    }
    const char *path = static_cast<const hid_device_info *>(device.device)->path;
    errno = 0;
    hid_device *opened = hid_open_path(path);
    *no_access = false;
    if (opened != nullptr) return reinterpret_cast<zm_usb_device *>(opened);
    const int why = errno;
    *no_access =
        why == EACCES || why == EPERM || (access(path, R_OK | W_OK) != 0 && errno == EACCES);
    keep_failure(nullptr);
    return nullptr;
}

bool close(zm_usb_device *device) {
    hid_close(device_of(device));
    return true;
}

// hidapi gives nothing back at a close either: its close closes the node
// and frees the device.
void drop(zm_usb_device *device) { hid_close(device_of(device)); }

int read(zm_usb_device *device, int /*report_type*/, int report_number, uint8_t *buffer,
         int size) {
    Report report{};
    report[0] = static_cast<uint8_t>(report_number);
    const int result = hid_get_feature_report(device_of(device), report.data(),
                                              kIdByte + static_cast<size_t>(size));
    const int bytes = moved(device_of(device), result, size);
    // A short report stays out of the buffer: its state byte never came.
    if (bytes == size) std::memcpy(buffer, report.data() + kIdByte, static_cast<size_t>(size));
    return bytes;
}

int write(zm_usb_device *device, int /*report_type*/, int report_number, const uint8_t *buffer,
          int size) {
    Report report{};
    report[0] = static_cast<uint8_t>(report_number);
    std::memcpy(report.data() + kIdByte, buffer, static_cast<size_t>(size));
    const int result = hid_send_feature_report(device_of(device), report.data(),
                                               kIdByte + static_cast<size_t>(size));
    return moved(device_of(device), result, size);
}

// hidapi cannot ask an open device again: the listed ids stand.
bool ids(zm_usb_device * /*device*/, int * /*vendor_id*/, int * /*product_id*/) { return true; }

const char *error_text() {
    if (forgotten) return nullptr;
    return last_error[0] == '\0' ? kNoText : last_error.data();
}

void forget_result() { forgotten = true; }

}  // namespace zm::usb
