// Catching the stop signals and reading standard input so that one ends
// the read (stop_signals.h).
#include "stop_signals.h"

#include "zemro.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

namespace zminfo {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t caught = 0;

// Only async-signal-safe work: a flag, and the library's cancel.
extern "C" void on_stop_signal(int signal) {
    caught = signal;
    zm_cancel();
}

}  // namespace

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Calls under way (a report transfer, a write of the facts) carry on;
    // the library's sleeps end whatever the flag.
    action.sa_flags = SA_RESTART;
    for (const int signal : kStopSignals) {
        // A signal the caller ignores stays ignored: a program started in
        // the background by a shell, or under nohup, is not to be stopped
        // by it.
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

int status_after_signals(int status) { return caught != 0 ? 128 + caught : status; }

bool stop_requested() { return caught != 0; }

ssize_t read_unless_stopped(int fd, void *buffer, size_t size) {
    // A restarted read would wait on whatever the flag says. The stop
    // signals are blocked from the look at the flag to the wait, which
    // ppoll does with them let in again: none slips in between the two.
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    for (const int signal : kStopSignals) sigaddset(&stops, signal);
    sigprocmask(SIG_BLOCK, &stops, &before);
    ssize_t n = -1;
    pollfd input{fd, POLLIN, 0};
    for (;;) {
        if (caught != 0) {
            errno = EINTR;
            break;
        }
        if (ppoll(&input, 1, nullptr, &before) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        n = read(fd, buffer, size);  // ready: it does not wait
        if (n >= 0 || errno != EINTR) break;
    }
    const int error = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return n;
}

}  // namespace zminfo
