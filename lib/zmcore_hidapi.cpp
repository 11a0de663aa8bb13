// USB backend over hidapi: the token stays with the system's HID driver,
// and every report is one feature-report request to it (one hidraw ioctl
// on Linux). Nothing is detached, configured or claimed, so other programs
// keep the token and there is nothing to give back at close.
//
// Results, error codes and report layout match the libusb backend wherever
// a caller can see them; what differs is the device order (hidapi's) and
// the texts of zm_usb_strerror (hidapi's own).
#include "zm_internal.h"

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwchar>
#include <new>
#include <type_traits>

using zm::fail;

// Opaque to callers: the open device and the ids its enumeration gave.
struct zm_key {
    hid_device *device;
    int vendor_id;
    int product_id;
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
    for (const hid_device_info *d = list; d != nullptr && chosen == nullptr; d = d->next) {
        if (d->interface_number != kInterface || d->vendor_id != vendor_id ||
            !listed(d->product_id, product_ids, count))
            continue;
        if (matches++ == index) chosen = d;
    }
    if (chosen == nullptr) {
        hid_free_enumeration(list);
        fail(ZM_ERR_NO_KEY);
        return nullptr;
    }
    hid_device *device = hid_open_path(chosen->path);
    const int vendor = chosen->vendor_id, product = chosen->product_id;
    hid_free_enumeration(list);
    if (device == nullptr) {
        usb_failure(nullptr, ZM_ERR_USB);
        return nullptr;
    }
    auto *key = new (std::nothrow) zm_key;
    if (key == nullptr) {
        hid_close(device);
        fail(ZM_ERR_NO_MEMORY);
        return nullptr;
    }
    key->device = device;
    key->vendor_id = vendor;
    key->product_id = product;
    return key;
}

int _zmusb_close_device(zm_key *key) {
    if (key == nullptr) return 1;
    hid_close(key->device);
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

const char *_zmusb_strerror(void) {
    if (last_error[0] == '\0') return kNoText;
    return last_error.data();
}

}  // extern "C"
