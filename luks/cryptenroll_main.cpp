// zmcryptenroll: enrols a token into a LUKS2 header for the cryptsetup plug-in.
#include "cryptenroll.h"
#include "runner.h"

int main(int argc, char **argv) { return zminfo::command_main(zmcryptenroll_run, argc, argv); }
