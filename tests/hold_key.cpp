// Holds a token open, as another program using the library would, until it
// is sent SIGTERM: the busy token of the tool tests.
//   zm_hold_key INDEX READY_FILE
// Creates READY_FILE once the token is open; ends 0 after closing it, 1
// when it could not be opened.
#include "zemro.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);  // taken by sigwait below, not by default

    zm_key *key = zm_init() ? zm_open_key(std::atoi(argv[1])) : nullptr;
    if (key == nullptr) {
        zm_release();
        return 1;
    }
    if (FILE *ready = std::fopen(argv[2], "w")) std::fclose(ready);
    int signal = 0;
    sigwait(&term, &signal);
    zm_close_key(key);
    zm_release();
    return 0;
}
