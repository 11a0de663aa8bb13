// Per-thread error state and the texts of the error codes.
#include "zm_internal.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// 0: not set up yet; 1: per-thread cells in use; -1: the process-wide cell
// is in use for good (no key, a cell could not be allocated, or the library
// is being unloaded).
std::atomic<int> tsd_init{0};
pthread_key_t zm__tsd_errno_key;
bool key_made = false;
pthread_once_t tsd_once = PTHREAD_ONCE_INIT;
int nothread_errno = 0;

// pthread_once makes the key's creation safe when the first calls of two
// threads coincide. A thread's cell goes with the thread, so a program that
// runs many short threads does not accumulate cells; the C library's own
// free does it, not a function of ours, because a thread may end after
// this library has been unloaded from under it (dlclose by a plugin host),
// and the C library stays mapped while any thread runs.
void create_key() {
    if (tsd_init.load() == -1) return;  // already unloading
    key_made = pthread_key_create(&zm__tsd_errno_key, std::free) == 0;
    tsd_init.store(key_made ? 1 : -1);
}

// Unloading (or the end of the process): the key goes back, so that a host
// that loads and unloads the library again and again runs out of no keys.
// A deleted key's destructor is never called, and no later call here
// reaches the key. The unloading thread's cell is freed with it; cells of
// other threads still running are left to them, since only they could
// reach them, and they no longer can.
__attribute__((destructor)) void give_back_key() {
    tsd_init.store(-1);
    if (!key_made) return;
    void *cell = pthread_getspecific(zm__tsd_errno_key);
    pthread_key_delete(zm__tsd_errno_key);
    key_made = false;
    std::free(cell);
}

constexpr std::array<const char *, ZM_ERR_NOT_IDLE + 1> errtext = {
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
    "wait cancelled",
    "token stays in an earlier exchange",
};

constexpr std::array<const char *, kUsbRefusals> kRefusalTexts = {
    "Library not started (zm_init was not called, or zm_release ended it)",
    "Token in use by another program",
    "Token already open in this program",
    "Token opened by another process",
};

// What the last failed open learned of the token it could not open.
thread_local zm_key_info failed_open{};
thread_local bool failed_open_known = false;

// The text the core kept in place of the backend's result (a refusal, or
// what was kept before a step whose result is not kept); shown while the
// backend keeps nothing newer.
thread_local const char *core_text = "Success (no error)";

}  // namespace

namespace zm {

void keep_text(const char *text) {
    usb::forget_result();
    core_text = text;
}

int refuse(zm_usb_refusal why) {
    keep_text(zm_usb_refusal_text(why));
    return fail(ZM_ERR_USB);
}

namespace open_failure {

void forget() { failed_open_known = false; }

void note(const zm_family &family, const usb::entry &token, int index, int state) {
    failed_open = zm_key_info{};
    failed_open.family = family.family;
    failed_open.vendor_id = token.vendor_id;
    failed_open.product_id = token.product_id;
    failed_open.index = index;
    std::memcpy(failed_open.location, token.location, sizeof failed_open.location);
    failed_open.state = state;
    failed_open_known = true;
}

}  // namespace open_failure
}  // namespace zm

const char *zm_usb_refusal_text(zm_usb_refusal why) {
    // An element of an array of texts, which cppcheck takes for an integer.
    // cppcheck-suppress CastIntegerToAddressAtReturn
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
int zm_open_failure(zm_key_info *info) {
    if (!failed_open_known || info == nullptr) return 0;
    *info = failed_open;
    return 1;
}

// see zemro.h
const char *zm_usb_strerror(void) {
    const char *text = zm::usb::error_text();
    return text != nullptr ? text : core_text;
}

}  // extern "C"
