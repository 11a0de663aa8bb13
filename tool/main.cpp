// zminfo: prints facts about one plugged-in token, one line per fact.
#include "run.h"

int main(int argc, char **argv) { return zminfo_run(argc, argv); }
