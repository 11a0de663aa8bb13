// The token lock: one exclusive flock per token, held from the open to the
// close, on the token's USB device record in sysfs.
//
// Why that record: both backends reach it for the same device (libusb by
// bus and port numbers, hidapi from the hidraw node's record), every user
// may open a sysfs directory for reading, opening it does nothing to the
// device, and an open file pins its inode, so every later opener locks the
// same one. The device nodes are no good: a hidapi build has no access to
// the usbfs node, and under umockdev an emulated node is a socket, a new
// inode for every open, on which a flock excludes nobody.
#include "zm_internal.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace zm {
namespace {

constexpr char kUsbDevices[] = "/sys/bus/usb/devices/";
// How long a waiter sleeps between tries: the longer it has waited, the
// more often it tries, so that when the holder lets go, those who have
// waited longest are the likeliest to be first; a newcomer does not starve
// them. Each try is one flock call: even at 1 ms a waiter stays idle.
constexpr unsigned int kFirstPollMs = 10;
constexpr unsigned int kLastPollMs = 1;
constexpr unsigned int kWaitPerStepMs = 100;  // a millisecond less per 100 ms waited

unsigned int pause_after(unsigned int waited) {
    const unsigned int steps = waited / kWaitPerStepMs;
    return steps >= kFirstPollMs - kLastPollMs ? kLastPollMs : kFirstPollMs - steps;
}

// "bus-port[.port...]": digits, a dash, then digits and dots, ending in a
// digit. Interfaces ("1-2:1.0") and root hubs ("usb1") are not ports.
bool is_port_path(const char *name, size_t length) {
    size_t i = 0;
    while (i < length && name[i] >= '0' && name[i] <= '9') ++i;
    if (i == 0 || i + 1 >= length || name[i] != '-') return false;
    for (++i; i < length; ++i) {
        const char c = name[i];
        if (c == '.' && name[i - 1] != '.' && name[i - 1] != '-') continue;
        if (c < '0' || c > '9') return false;
    }
    return name[length - 1] >= '0' && name[length - 1] <= '9';
}

bool read_number(const char *path, int *value) {
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) return false;
    char text[16] = {};
    const bool got = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    if (!got) return false;
    char *end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    if (end == text || errno != 0 || number < 0 || number > INT_MAX) return false;
    *value = static_cast<int>(number);
    return true;
}

}  // namespace

lock_result lock_token(const char *location, unsigned int wait_ms, int *fd) {
    *fd = -1;
    if (location[0] == '\0') return lock_result::unlockable;
    char path[sizeof kUsbDevices + ZM_LOCATION_SIZE];
    std::snprintf(path, sizeof path, "%s%s", kUsbDevices, location);
    const int record = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (record < 0) return lock_result::unlockable;
    unsigned int waited = 0;
    for (;;) {
        if (flock(record, LOCK_EX | LOCK_NB) == 0) {
            *fd = record;
            return lock_result::taken;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            // A file system without flock: nobody can be excluded through it.
            close(record);
            return lock_result::unlockable;
        }
        if (waited >= wait_ms) break;
        const unsigned int step = std::min(pause_after(waited), wait_ms - waited);
        sleep_ms(step);
        waited += step;
    }
    close(record);
    return lock_result::busy;
}

void release_token(int fd) {
    // Closing the only open file of the lock drops it.
    if (fd >= 0) close(fd);
}

bool location_in_path(const char *sysfs_path, char *location) {
    // The device is the last port path among the components: a hidraw
    // node's record lies below its interface, below the device.
    const char *best = nullptr;
    size_t best_length = 0;
    for (const char *at = sysfs_path; *at != '\0';) {
        const char *end = std::strchr(at, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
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

}  // namespace zm
