// zminfo: prints facts about one plugged-in token, one line per fact.
#include "run.h"
#include "stop_signals.h"

int main(int argc, char **argv) {
    zminfo::catch_stop_signals();
    return zminfo::status_after_signals(zminfo_run(argc, argv));
}
