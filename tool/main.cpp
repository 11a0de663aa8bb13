// zminfo: prints facts about one plugged-in token, one line per fact.
#include "run.h"
#include "runner.h"

int main(int argc, char **argv) { return zminfo::command_main(zminfo_run, argc, argv); }
