// zmchallenge: sends a challenge to a slot of the token and prints the answer.
#include "challenge.h"
#include "stop_signals.h"

int main(int argc, char **argv) {
    zminfo::catch_stop_signals();
    return zminfo::status_after_signals(zmchallenge_run(argc, argv));
}
