// The USB port path of a device, and the USB devices' records in sysfs, as
// the backends of lib/usb/ read them on Linux (location.h).
#include "usb/location.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace zm::usb {
namespace {

// Tells USB devices apart from the other names in sysfs and turns their small text attributes into
// numbers and paths. One name test decides what counts as a device, both for the components of a
// path and for the entries of the devices directory. The two record readers walk that directory,
// build an attribute path for each entry that passes, and skip an entry whose required attributes
// cannot be read. Nothing is kept between calls: results go into the caller's buffers.
constexpr char kUsbDevices[] = "/sys/bus/usb/devices/";
constexpr int kHidInterfaceClass = 0x03;

// "bus-port[.port...]": digits, a dash, then digits and dots, ending in a
// digit. Interfaces ("1-2:1.0") and root hubs ("usb1") are not ports.
bool is_port_path(const char *name, size_t length) {
    size_t i = 0;
    while (i < length && name[i] >= '0' && name[i] <= '9') ++i;
    // The length test wants a character after the dash, so "1-" stops here (i is 1, length 2), and
    // it keeps name[i] inside the name.
    if (i == 0 || i + 1 >= length || name[i] != '-') return false;
    for (++i; i < length; ++i) {
        const char c = name[i];
        // A dot passes only after a digit; in "1-.2" or "1-2..4" the bad dot falls through to the
        // digit test and is refused.
        if (c == '.' && name[i - 1] != '.' && name[i - 1] != '-') continue;
        if (c < '0' || c > '9') return false;
    }
    return name[length - 1] >= '0' && name[length - 1] <= '9';
}

// The number in the file at path, written in base (10 or 16).
bool read_number(const char *path, int *value, int base = 10) {
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) return false;
    char text[16] = {};
    const bool got = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    if (!got) return false;
    char *end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, base);
    // The newline that ends an attribute is accepted, since only the start of the text must be a
    // number. The INT_MAX bound matters where long is wider than int.
    if (end == text || errno != 0 || number < 0 || number > INT_MAX) return false;
    *value = static_cast<int>(number);
    return true;
}

}  // namespace

// In ".../usb1/1-2/1-2.4/1-2.4:1.0/..." first 1-2 is remembered, then 1-2.4 replaces it, and the
// colon rules out the interface. On false, location is left untouched.
bool location_in_path(const char *sysfs_path, char *location) {
    // The device is the last port path among the components: a hidraw
    // node's record lies below its interface, below the device.
    const char *best = nullptr;
    size_t best_length = 0;
    for (const char *at = sysfs_path; *at != '\0';) {
        const char *end = std::strchr(at, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
        // The strict bound leaves a byte for the NUL written after the copy.
        if (length < ZM_LOCATION_SIZE && is_port_path(at, length)) {
            best = at;
            best_length = length;
        }
        if (end == nullptr) break;
        at = end + 1;
    }
    if (best == nullptr) return false;
    std::memcpy(location, best, best_length);
    location[best_length] = '\0';
    return true;
}

size_t read_usb_records(usb_record *records, size_t capacity) {
    DIR *dir = opendir(kUsbDevices);
    if (dir == nullptr) return 0;
    size_t count = 0;
    while (const dirent *entry = readdir(dir)) {
        if (count == capacity) break;
        const size_t length = std::strlen(entry->d_name);
        if (length >= ZM_LOCATION_SIZE || !is_port_path(entry->d_name, length)) continue;
        // The slot is filled in place but counts only once count moves on, so an entry skipped
        // halfway is overwritten by the next one.
        usb_record &r = records[count];
        char path[sizeof kUsbDevices + ZM_LOCATION_SIZE + 16];
        std::snprintf(path, sizeof path, "%s%s/busnum", kUsbDevices, entry->d_name);
        if (!read_number(path, &r.bus)) continue;
        std::snprintf(path, sizeof path, "%s%s/devnum", kUsbDevices, entry->d_name);
        if (!read_number(path, &r.address)) continue;
        std::memcpy(r.location, entry->d_name, length + 1);
        ++count;
    }
    closedir(dir);
    return count;
}

bool tree_path_of(const char *link, char *path, size_t size) {
    char target[PATH_MAX];
    // readlink writes no NUL, so one byte is held back for it.
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    // The kernel's links are relative ("../../../devices/..."); an absolute
    // one starts at /sys.
    const char *place = target;
    // Both link forms must end up alike for places to compare: "../../../devices/x" and
    // "/sys/devices/x" each become "devices/x".
    constexpr char kUp[] = "../";
    constexpr char kSys[] = "/sys/";
    while (std::strncmp(place, kUp, sizeof kUp - 1) == 0) place += sizeof kUp - 1;
    if (std::strncmp(place, kSys, sizeof kSys - 1) == 0) place += sizeof kSys - 1;
    const size_t n = std::strlen(place);
    // A place of 255 characters still fits a size of 256; a longer one fails whole, never cut
    // short.
    if (n >= size) return false;
    std::memcpy(path, place, n + 1);
    return true;
}

bool read_vendor_records(int vendor_id, usb_device_record *records, size_t capacity,
                         size_t *count) {
    *count = 0;
    DIR *dir = opendir(kUsbDevices);
    if (dir == nullptr) return false;
    while (const dirent *entry = readdir(dir)) {
        if (*count == capacity) break;
        const size_t length = std::strlen(entry->d_name);
        if (length >= ZM_LOCATION_SIZE || !is_port_path(entry->d_name, length)) continue;
        usb_device_record &r = records[*count];
        char path[sizeof kUsbDevices + ZM_LOCATION_SIZE + 16];
        int vendor = 0;
        std::snprintf(path, sizeof path, "%s%s/idVendor", kUsbDevices, entry->d_name);
        // sysfs writes the ids in hexadecimal without a prefix, so the base must be given: "0010"
        // is 16.
        if (!read_number(path, &vendor, 16) || vendor != vendor_id) continue;
        std::snprintf(path, sizeof path, "%s%s/idProduct", kUsbDevices, entry->d_name);
        if (!read_number(path, &r.product_id, 16)) continue;
        std::snprintf(path, sizeof path, "%s%s", kUsbDevices, entry->d_name);
        if (!tree_path_of(path, r.tree_path, sizeof r.tree_path)) continue;
        std::memcpy(r.location, entry->d_name, length + 1);
        // The interface's record, "1-2:1.0", stays when its driver goes.
        int configuration = 0;
        int interface_class = 0;
        std::snprintf(path, sizeof path, "%s%s/bConfigurationValue", kUsbDevices, entry->d_name);
        // Set before the reads because the slot may hold an older value, and a device with no
        // readable configuration keeps false.
        r.hid_interface = false;
        if (read_number(path, &configuration)) {
            // For device 1-2 with configuration 1 this reads "1-2:1.0/bInterfaceClass".
            std::snprintf(path, sizeof path, "%s%s:%d.0/bInterfaceClass", kUsbDevices,
                          entry->d_name, configuration);
            r.hid_interface =
                read_number(path, &interface_class, 16) && interface_class == kHidInterfaceClass;
        }
        // A device without a HID interface is counted too; the flag only describes it.
        ++*count;
    }
    closedir(dir);
    return true;
}

}  // namespace zm::usb
