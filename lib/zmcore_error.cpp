// Per-thread error state and the texts of the error codes.
#include "zm_internal.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace {

// 0: not set up yet; 1: per-thread cells in use; -1: the process-wide cell
// is in use for good (no key, or a cell could not be allocated).
std::atomic<int> tsd_init{0};
pthread_key_t zm__tsd_errno_key;
pthread_once_t tsd_once = PTHREAD_ONCE_INIT;
int nothread_errno = 0;

// A thread's cell goes with the thread, so a program that runs many short
// threads does not accumulate cells.
void free_cell(void *cell) { std::free(cell); }

// pthread_once makes the key's creation safe when the first calls of two
// threads coincide.
void create_key() {
    tsd_init.store(pthread_key_create(&zm__tsd_errno_key, free_cell) == 0 ? 1 : -1);
}

constexpr std::array<const char *, ZM_ERR_NO_DATA + 1> errtext = {
    "",
    "USB error",
    "wrong size",
    "write error",
    "timeout",
    "no zemro present",
    "unsupported firmware version",
    "out of memory",
    "no status structure given",
    "not yet implemented",
    "checksum mismatch",
    "operation would block",
    "invalid command for operation",
    "expected only one Zemro but several present",
    "no data returned from device",
};

constexpr std::array<const char *, kUsbRefusals> kRefusalTexts = {
    "Library not started (zm_init was not called, or zm_release ended it)",
    "Token in use by another program",
};

}  // namespace

const char *zm_usb_refusal_text(zm_usb_refusal why) {
    return kRefusalTexts[static_cast<size_t>(why)];
}

extern "C" {

// see zemro.h
int *_zm_errno_location(void) {
    pthread_once(&tsd_once, create_key);
    if (tsd_init.load() == -1) return &nothread_errno;

    auto *cell = static_cast<int *>(pthread_getspecific(zm__tsd_errno_key));
    if (cell != nullptr) return cell;

    cell = static_cast<int *>(std::calloc(1, sizeof(int)));
    if (cell == nullptr || pthread_setspecific(zm__tsd_errno_key, cell) != 0) {
        std::free(cell);
        tsd_init.store(-1);
        return &nothread_errno;
    }
    return cell;
}

// see zemro.h
const char *zm_strerror(int errnum) {
    auto index = static_cast<unsigned int>(errnum);
    return index < errtext.size() ? errtext[index] : nullptr;
}

// see zemro.h
const char *zm_usb_strerror(void) { return _zmusb_strerror(); }

}  // extern "C"
