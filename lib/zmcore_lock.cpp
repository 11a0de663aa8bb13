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
#include <cstdio>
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
    if (fd < 0) return;
    // The lock belongs to the open file, which a child made by fork()
    // shares: closing this descriptor alone would leave the token locked
    // for as long as the child lives. Unlocking frees it for every copy.
    flock(fd, LOCK_UN);
    close(fd);
}

}  // namespace zm
