// What every wait of the library shares: the millisecond sleep behind a
// seam that tests replace, the clock that bounds the waits, and the cancels
// that end them: the process-wide one and the calling thread's scope.
#include "zm_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

// A caller's own cancel: one flag, set from signal handlers and other
// threads as zm_cancel's is.
struct zm_cancel_scope {
    std::atomic<int> cancelled{0};
};

namespace zm {
namespace {

// Set by zm_cancel, from a signal handler as from another thread: a plain
// store to a lock-free atomic is all such a handler may do.
std::atomic<int> cancelled{0};
static_assert(std::atomic<int>::is_always_lock_free, "zm_cancel must be async-signal-safe");

// The scope the calling thread is in: read by its own waits only, so a
// plain thread-local pointer; the flag behind it is what others touch.
thread_local zm_cancel_scope *thread_scope = nullptr;

// A sleep wakes this often to see a cancel from another thread; a signal
// handler's cancel ends it at once (the sleep returns EINTR).
constexpr unsigned int kSliceMs = 20;

void real_sleep(unsigned int ms) {
    while (ms > 0 && !cancel_requested()) {
        const unsigned int slice = std::min(ms, kSliceMs);
        timespec left{0, static_cast<long>(slice) * 1000000L};
        // A signal that asked for no cancel must not shorten a poll interval.
        while (nanosleep(&left, &left) != 0 && errno == EINTR && !cancel_requested()) {
        }
        ms -= slice;
    }
}

sleep_hook current = real_sleep;
// The time a test's hook has slept: the clock of the waits while it sleeps
// for them, so that their bounds are counted in the sleeps it records.
// Atomic for tests whose threads wait at once.
std::atomic<uint64_t> hooked_ms{0};

}  // namespace

sleep_hook set_sleep_hook(sleep_hook hook) {
    sleep_hook previous = current;
    current = hook != nullptr ? hook : real_sleep;
    hooked_ms = 0;
    return previous;
}

bool sleep_ms(unsigned int ms) {
    if (cancel_requested()) return false;
    current(ms);
    if (current != real_sleep) hooked_ms.fetch_add(ms, std::memory_order_relaxed);
    return !cancel_requested();
}

uint64_t now_ms() {
    if (current != real_sleep) return hooked_ms.load(std::memory_order_relaxed);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

bool cancel_requested() {
    if (cancelled.load(std::memory_order_relaxed) != 0) return true;
    const zm_cancel_scope *scope = thread_scope;
    return scope != nullptr && scope->cancelled.load(std::memory_order_relaxed) != 0;
}

}  // namespace zm

namespace {

// Pause between two tries of a waiting open: a token plugged in is seen
// within it.
constexpr unsigned int kRetryPauseMs = 200;

// Tries open until it gives a key or wait_ms have passed, each try waiting
// for a held token no longer than the time left. The last try's failure
// stands; zm_errno on success is as the open leaves it on entry.
template <typename Open>
zm_key *open_within(unsigned int wait_ms, Open open) {
    const int entry_errno = zm_errno;
    const uint64_t until = zm::now_ms() + wait_ms;
    for (;;) {
        zm_errno = entry_errno;
        zm_key *key = open(zm::wait_limit{wait_ms, until});
        if (key != nullptr || zm_errno == ZM_ERR_CANCELLED) return key;
        const uint64_t now = zm::now_ms();
        if (now >= until) return nullptr;
        const auto pause =
            static_cast<unsigned int>(std::min<uint64_t>(kRetryPauseMs, until - now));
        if (!zm::sleep_ms(pause)) {
            zm::fail(ZM_ERR_CANCELLED);
            return nullptr;
        }
    }
}

}  // namespace

extern "C" {

// see zemro.h
void zm_cancel(void) { zm::cancelled.store(1, std::memory_order_relaxed); }

// see zemro.h
void zm_clear_cancel(void) { zm::cancelled.store(0, std::memory_order_relaxed); }

// see zemro.h
zm_cancel_scope *zm_cancel_scope_new(void) {
    auto *scope = new (std::nothrow) zm_cancel_scope;
    if (scope == nullptr) zm::fail(ZM_ERR_NO_MEMORY);
    return scope;
}

// see zemro.h
void zm_cancel_scope_free(zm_cancel_scope *scope) { delete scope; }

// see zemro.h
zm_cancel_scope *zm_cancel_scope_enter(zm_cancel_scope *scope) {
    zm_cancel_scope *before = zm::thread_scope;
    zm::thread_scope = scope;
    return before;
}

// see zemro.h
void zm_cancel_scope_cancel(zm_cancel_scope *scope) {
    scope->cancelled.store(1, std::memory_order_relaxed);
}

// see zemro.h
void zm_cancel_scope_clear(zm_cancel_scope *scope) {
    scope->cancelled.store(0, std::memory_order_relaxed);
}

// see zemro.h
zm_key *zm_open_key_wait(int index, unsigned int wait_ms) {
    return open_within(
        wait_ms, [index](const zm::wait_limit &limit) { return zm::open_index(index, limit); });
}

// see zemro.h
zm_key *zm_open_key_by_serial_wait(unsigned int serial, unsigned int wait_ms) {
    return open_within(
        wait_ms, [serial](const zm::wait_limit &limit) { return zm::open_serial(serial, limit); });
}

}  // extern "C"
