#include "stop_signals.h"

#include "zemro.h"

#include <array>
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

}  // namespace zminfo
