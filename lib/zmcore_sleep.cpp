// The millisecond sleep of the waits, behind a seam that tests replace.
#include "zm_internal.h"

#include <cerrno>
#include <ctime>

namespace zm {
namespace {

void real_sleep(unsigned int ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal must not shorten a poll interval: sleep the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

sleep_hook current = real_sleep;

}  // namespace

sleep_hook set_sleep_hook(sleep_hook hook) {
    sleep_hook previous = current;
    current = hook != nullptr ? hook : real_sleep;
    return previous;
}

void sleep_ms(unsigned int ms) { current(ms); }

}  // namespace zm
