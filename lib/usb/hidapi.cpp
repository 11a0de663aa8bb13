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
std::array<char, 256> last_error{};
bool forgotten = false;
constexpr uint32_t kReplacement = 0xFFFD;

constexpr int kInterface = 0;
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

// The USB port path of the device whose hidraw node is path: the node's
// sysfs record lies below the USB device's. Empty where there is none (a
// platform without hidraw).
void locate(const char *path, char *location) {
    location[0] = '\0';
    constexpr char kDev[] = "/dev/";
    if (std::strncmp(path, kDev, sizeof kDev - 1) != 0) return;
    char record[64];
    std::snprintf(record, sizeof record, "/sys/class/hidraw/%s", path + sizeof kDev - 1);
    std::array<char, 512> target{};
    const ssize_t length = readlink(record, target.data(), target.size() - 1);
    if (length <= 0) return;
    target[static_cast<size_t>(length)] = '\0';
    if (!location_in_path(target.data(), location)) location[0] = '\0';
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

// An empty list is no failure: hidapi says nothing else of one.
listing list(int vendor_id, device_list *out) {
    out->count = 0;
    hid_device_info *devices = hid_enumerate(static_cast<unsigned short>(vendor_id), 0);
    for (hid_device_info *d = devices; d != nullptr; d = d->next) {
        if (!counted(devices, d, vendor_id) || out->count == out->entries.size()) continue;
        entry &e = out->entries[out->count++];
        e = entry{d->vendor_id, d->product_id, {}, d};
        locate(d->path, e.location);
    }
    out->held = devices;
    return listing::listed;
}

void free_list(device_list *list) {
    hid_free_enumeration(static_cast<hid_device_info *>(list->held));
    list->held = nullptr;
    list->count = 0;
}

zm_usb_device *open(const entry &device, bool *no_access) {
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
