// USB backend over hidapi: the token stays with the system's HID driver,
// and every report is one feature-report request to it (one hidraw ioctl
// on Linux). Nothing is detached, configured or claimed, so there is
// nothing to give back at close; the token lock, taken on the same record
// as the libusb backend's, keeps other programs of this library away.
//
// Results, error codes and report layout match the libusb backend wherever
// a caller can see them; what differs is the device order (hidapi's) and
// the texts of zm_usb_strerror (hidapi's own).
#include "zm_internal.h"

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <type_traits>
#include <unistd.h>

using zm::fail;

// Opaque to callers: the open device, the ids its enumeration gave and the
// lock that keeps it ours.
struct zm_key {
    hid_device *device;
    int vendor_id;
    int product_id;
    int lock;  // zm::lock_token's file, -1 when the token has no record to lock
};

namespace {

int hidapi_inited = 0;
// A stop after a failed start keeps that failure's text to explain it: the
// caller's second message repeats the first.
bool start_failed = false;

// The last failure's text, converted from hidapi's wide characters.
constexpr char kNoText[] = "Success (no error)";
constexpr char kNoReason[] = "hidapi gave no reason";
std::array<char, 256> last_error{};
constexpr uint32_t kReplacement = 0xFFFD;

constexpr int kInterface = 0;
// hidapi puts the report id ahead of the report in both directions.
constexpr size_t kIdByte = 1;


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

// UTF-8 of the wide text, cut at the buffer's end on a character boundary.
// hidapi failing without a text gets one that says so.
void keep_text(const wchar_t *text) {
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

// hidapi answered a request with a failure, or with too few bytes, which
// it does not count as one: keep its text (or the fixed one) and fail.
int usb_failure(hid_device *device, int code) {
    keep_text(hid_error(device));
    return fail(code);
}

// What a feature-report request for size bytes came to, in either
// direction: 1, or 0 with the code. A short report is no report: read, its
// state byte never came; written, the token never saw it.
int judged(hid_device *device, int result, int size) {
    if (result < 0) return usb_failure(device, ZM_ERR_USB);
    const int bytes = result > 1 ? result - 1 : 0;  // less the report id
    if (bytes == 0) return usb_failure(device, ZM_ERR_NO_DATA);
    if (bytes < size) return usb_failure(device, ZM_ERR_WRONG_SIZE);
    return 1;
}

bool listed(int product_id, const int *product_ids, int count) {
    for (int i = 0; i < count; ++i)
        if (product_ids[i] == product_id) return true;
    return false;
}

// Whether the entry is a device of the family that the search counts: its
// interface 0, and each device path once, however many top-level
// collections hidapi lists for it.
bool counted(const hid_device_info *list, const hid_device_info *d, int vendor_id,
             const int *product_ids, int count) {
    if (d->interface_number != kInterface || d->vendor_id != vendor_id ||
        !listed(d->product_id, product_ids, count) || d->path == nullptr)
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
    if (!zm::location_in_path(target.data(), location)) location[0] = '\0';
}

// Locks the device at path (waiting up to wait_ms) and opens it. Null on
// failure with zm_errno set and *why saying what listing makes of it;
// nothing stays locked or open then.
zm_key *open_listed(const hid_device_info *d, const char *location, unsigned int wait_ms,
                    int *why) {
    *why = ZM_KEY_NO_ANSWER;
    auto *key = zm::new_locked_key<zm_key>(location, wait_ms, why);
    if (key == nullptr) return nullptr;
    key->vendor_id = d->vendor_id;
    key->product_id = d->product_id;
    errno = 0;
    key->device = hid_open_path(d->path);
    if (key->device == nullptr) {
        const int opened = errno;
        if (opened == EACCES || opened == EPERM ||
            (access(d->path, R_OK | W_OK) != 0 && errno == EACCES))
            *why = ZM_KEY_NO_ACCESS;
        zm::release_token(key->lock);
        delete key;
        usb_failure(nullptr, ZM_ERR_USB);
        return nullptr;
    }
    return key;
}

}  // namespace

extern "C" {

// hidapi keeps one state for the whole process, without a count of its
// users, and hid_init does nothing where it has started already. So the
// start asks for it, whoever started it first, and the stop leaves it
// running: hid_exit would end it for an application (or another library)
// that uses hidapi itself. Its resources go with the process, or with the
// application's own hid_exit.
int _zmusb_start(void) {
    start_failed = hid_init() != 0;
    if (start_failed) return usb_failure(nullptr, ZM_ERR_USB);
    hidapi_inited = 1;
    return 1;
}

int _zmusb_stop(void) {
    if (hidapi_inited != 1)
        return start_failed ? fail(ZM_ERR_USB) : _zmusb_refuse(ZM_USB_NOT_STARTED);
    hidapi_inited = 0;
    return 1;
}

// The index-th device of the family in hidapi's order, counting only
// interface 0 of each device: a token is one HID interface, but a
// composite device lists one entry per HID interface.
zm_key *_zmusb_open_device(int vendor_id, const int *product_ids, int count, int index) {
    // hidapi would start itself; the libusb backend cannot, so neither may this.
    if (hidapi_inited != 1) {
        _zmusb_refuse(ZM_USB_NOT_STARTED);
        return nullptr;
    }
    hid_device_info *list = hid_enumerate(static_cast<unsigned short>(vendor_id), 0);
    const hid_device_info *chosen = nullptr;
    int matches = 0;
    for (const hid_device_info *d = list; d != nullptr && chosen == nullptr; d = d->next)
        if (counted(list, d, vendor_id, product_ids, count) && matches++ == index) chosen = d;
    if (chosen == nullptr) {
        hid_free_enumeration(list);
        fail(ZM_ERR_NO_KEY);
        return nullptr;
    }
    char location[ZM_LOCATION_SIZE];
    locate(chosen->path, location);
    int why = 0;
    zm_key *key = open_listed(chosen, location, ZM_BUSY_WAIT_MS, &why);
    hid_free_enumeration(list);
    return key;
}

int _zmusb_each_device(int vendor_id, const int *product_ids, int count, zm_usb_visit visit,
                       void *context) {
    if (hidapi_inited != 1) return _zmusb_refuse(ZM_USB_NOT_STARTED);
    // An empty list is no failure: hidapi says nothing else of one.
    hid_device_info *list = hid_enumerate(static_cast<unsigned short>(vendor_id), 0);
    for (hid_device_info *d = list; d != nullptr; d = d->next) {
        if (!counted(list, d, vendor_id, product_ids, count)) continue;
        zm_usb_found found{d->vendor_id, d->product_id, {}, d};
        locate(d->path, found.location);
        visit(context, &found);
    }
    hid_free_enumeration(list);
    return 1;
}

zm_key *_zmusb_open_found(zm_usb_found *found, unsigned int wait_ms, int *why) {
    return open_listed(static_cast<const hid_device_info *>(found->device), found->location,
                       wait_ms, why);
}

int _zmusb_close_device(zm_key *key) {
    if (key == nullptr) return 1;
    hid_close(key->device);
    zm::release_token(key->lock);
    delete key;
    return 1;
}

// Closing changes no error state here, so a failed open's close is the
// plain close.
void _zmusb_discard_device(zm_key *key) { (void)_zmusb_close_device(key); }

int _zmusb_read(zm_key *key, int /*report_type*/, int report_number, uint8_t *buffer,
                int size) {
    std::array<uint8_t, kIdByte + kReportSize> report{};
    if (size < 0 || size > kReportSize) return fail(ZM_ERR_WRONG_SIZE);
    report[0] = static_cast<uint8_t>(report_number);
    const int result =
        hid_get_feature_report(key->device, report.data(), kIdByte + static_cast<size_t>(size));
    if (!judged(key->device, result, size)) return 0;
    std::memcpy(buffer, report.data() + kIdByte, static_cast<size_t>(size));
    return size;
}

int _zmusb_write(zm_key *key, int /*report_type*/, int report_number, const uint8_t *buffer,
                 int size) {
    std::array<uint8_t, kIdByte + kReportSize> report{};
    if (size < 0 || size > kReportSize) return fail(ZM_ERR_WRONG_SIZE);
    report[0] = static_cast<uint8_t>(report_number);
    std::memcpy(report.data() + kIdByte, buffer, static_cast<size_t>(size));
    const int result =
        hid_send_feature_report(key->device, report.data(), kIdByte + static_cast<size_t>(size));
    return judged(key->device, result, size);
}

int _zmusb_get_vid_pid(zm_key *key, int *vendor_id, int *product_id) {
    *vendor_id = key->vendor_id;
    *product_id = key->product_id;
    return 1;
}

int _zmusb_refuse(zm_usb_refusal why) {
    const char *text = zm_usb_refusal_text(why);
    const size_t length = std::min(std::strlen(text), last_error.size() - 1);
    std::memcpy(last_error.data(), text, length);
    last_error[length] = '\0';
    return fail(ZM_ERR_USB);
}

bool _zmusb_refused(zm_usb_refusal why) {
    return std::strcmp(last_error.data(), zm_usb_refusal_text(why)) == 0;
}

const char *_zmusb_strerror(void) {
    if (last_error[0] == '\0') return kNoText;
    return last_error.data();
}

}  // extern "C"
