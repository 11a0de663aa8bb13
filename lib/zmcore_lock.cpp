// The token lock: one exclusive flock per token, held from the open to the
// close, on the token's USB device record in sysfs.
//
// Why that record: both backends reach it for the same device (libusb by
// bus and port numbers, hidapi from the hidraw node's record), every user
// may open a sysfs directory for reading, opening it does nothing to the
// device, and an open file pins its inode, so every later opener locks the
// same one. Where there is no record (a container given /dev/bus/usb but
// no sysfs), the device node itself is locked: a real node is a character
// device, where flock works, though the two backends open different nodes
// and so exclude only their own kind there. Under umockdev an emulated node
// is a socket, which cannot be opened as a file: its sysfs record is there.
#include "zm_internal.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
// How often a waiter looks who holds the token (a read of /proc/locks).
constexpr unsigned int kHolderCheckMs = 50;

unsigned int pause_after(uint64_t waited) {
    const uint64_t steps = waited / kWaitPerStepMs;
    return steps >= kFirstPollMs - kLastPollMs ? kLastPollMs
                                               : kFirstPollMs - static_cast<unsigned int>(steps);
}

// The files this process holds locked, and the thread that took each, so
// that a second open by that thread, which would wait for itself, is told
// from another's hold: another thread of this process waits as another
// program does, since flock locks of two open files exclude each other
// within one process too. Copied into a child by fork(), where the pid
// tells they are not the child's own.
struct held_file {
    dev_t device;
    ino_t inode;
    pid_t pid;
    pthread_t thread;
};
std::mutex held_mutex;
std::array<held_file, usb::kMostDevices> held{};
size_t held_count = 0;
// Tokens taken by this process so far: /proc/locks names the process that
// holds a token, not its thread, so a waiter sees a token change hands
// between threads of this process by this count.
std::atomic<unsigned long> taken_here{0};

bool held_by_this_thread(const struct stat &file) {
    const std::lock_guard<std::mutex> guard(held_mutex);
    const pid_t self = getpid();
    const pthread_t thread = pthread_self();
    return std::any_of(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(held_count),
                       [&](const held_file &h) {
                           return h.pid == self && pthread_equal(h.thread, thread) != 0 &&
                                  h.device == file.st_dev && h.inode == file.st_ino;
                       });
}

void note_held(const struct stat &file) {
    const std::lock_guard<std::mutex> guard(held_mutex);
    if (held_count < held.size())
        held[held_count++] = {file.st_dev, file.st_ino, getpid(), pthread_self()};
    taken_here.fetch_add(1, std::memory_order_relaxed);
}

void forget_held(int fd) {
    struct stat file {};
    if (fstat(fd, &file) != 0) return;
    const std::lock_guard<std::mutex> guard(held_mutex);
    for (size_t i = 0; i < held_count; ++i) {
        if (held[i].device != file.st_dev || held[i].inode != file.st_ino) continue;
        held[i] = held[--held_count];
        return;
    }
}

// The holder's process in one line of /proc/locks when it is the flock on
// the file named wanted ("MAJ:MIN:INODE"), else 0. A line is "1: FLOCK
// ADVISORY WRITE 1234 00:15:5678 0 EOF"; a blocked request's has "->"
// after its number, and no lock of ours blocks.
long owner_in(char *line, const char *wanted) {
    std::array<char *, 6> field{};
    size_t n = 0;
    char *rest = nullptr;
    for (char *f = strtok_r(line, " \t\n", &rest); f != nullptr && n < field.size();
         f = strtok_r(nullptr, " \t\n", &rest))
        field[n++] = f;
    if (n < field.size() || std::strcmp(field[1], "FLOCK") != 0 ||
        std::strcmp(field[5], wanted) != 0)
        return 0;
    char *end = nullptr;
    const long pid = std::strtol(field[4], &end, 10);
    return *end == '\0' ? pid : 0;
}

// The process that holds the flock on file, as /proc/locks tells it; 0
// when it tells none (no such file, or no lock seen).
long holder_of(const struct stat &file) {
    FILE *locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return 0;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%lu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long>(file.st_ino));
    std::array<char, 256> line{};
    long pid = 0;
    while (pid == 0 && std::fgets(line.data(), line.size(), locks) != nullptr)
        pid = owner_in(line.data(), wanted);
    std::fclose(locks);
    return pid;
}

// Whether the device whose record (or node) file is has gone: a removed
// record's files go with it, a removed node is unlinked.
bool gone(int file) {
    struct stat about {};
    if (fstat(file, &about) != 0 || about.st_nlink == 0) return true;
    return S_ISDIR(about.st_mode) && faccessat(file, "uevent", F_OK, 0) != 0 && errno == ENOENT;
}

// The token's lock file: its sysfs record, else its device node; -1 when
// neither opens.
int open_lock_file(const char *location, const char *node) {
    if (location[0] != '\0') {
        char path[sizeof kUsbDevices + ZM_LOCATION_SIZE];
        std::snprintf(path, sizeof path, "%s%s", kUsbDevices, location);
        const int record = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (record >= 0) return record;
    }
    if (node[0] == '\0') return -1;
    // Opened for nothing but the lock: O_PATH files take no flock, and a
    // read-only open of a character node does nothing to the device.
    const int file = open(node, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0) return -1;
    struct stat about {};
    if (fstat(file, &about) == 0 && S_ISCHR(about.st_mode)) return file;
    close(file);
    return -1;
}

// Polls for the lock on file within limit.
lock_result wait_for(int file, const struct stat &about, const wait_limit &limit) {
    uint64_t waited = 0;
    uint64_t quiet_since = now_ms();
    // Who holds the token is read once it is found held, and then now and
    // then, and only by a wait that may go on.
    bool holder_known = false;
    long holder = 0;
    unsigned long taken = 0;
    for (;;) {
        if (flock(file, LOCK_EX | LOCK_NB) == 0) return lock_result::taken;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return lock_result::unlockable;  // no flock here
        if (gone(file)) return lock_result::gone;
        const uint64_t now = now_ms();
        const bool look = !holder_known || waited / kHolderCheckMs !=
                                               (waited + pause_after(waited)) / kHolderCheckMs;
        if (limit.quiet_ms > 0 && look) {
            const long seen = holder_of(about);
            const unsigned long taken_now = taken_here.load(std::memory_order_relaxed);
            const bool among_threads = seen == getpid() && taken_now != taken;
            if (holder_known && (seen != holder || among_threads))
                quiet_since = now;  // the token changed hands
            holder = seen;
            taken = taken_now;
            holder_known = true;
        }
        const uint64_t quiet_end = quiet_since + limit.quiet_ms;
        const uint64_t end = std::min(quiet_end, limit.until_ms);
        if (now >= end) return lock_result::busy;
        const auto step =
            static_cast<unsigned int>(std::min<uint64_t>(pause_after(waited), end - now));
        if (!sleep_ms(step)) return lock_result::cancelled;
        waited += step;
    }
}

}  // namespace

lock_result lock_token(const char *location, const char *node, const wait_limit &limit, int *fd) {
    *fd = -1;
    const int file = open_lock_file(location, node);
    if (file < 0) return lock_result::unlockable;
    struct stat about {};
    if (fstat(file, &about) != 0) {
        close(file);
        return lock_result::unlockable;
    }
    if (held_by_this_thread(about)) {
        close(file);
        return lock_result::open_here;
    }
    const lock_result got = wait_for(file, about, limit);
    if (got != lock_result::taken) {
        close(file);
        return got;
    }
    note_held(about);
    *fd = file;
    return got;
}

void release_token(int fd) {
    if (fd < 0) return;
    forget_held(fd);
    // The lock belongs to the open file, which a child made by fork()
    // shares: closing this descriptor alone would leave the token locked
    // for as long as the child lives. Unlocking frees it for every copy.
    flock(fd, LOCK_UN);
    close(fd);
}

}  // namespace zm
