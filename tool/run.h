// zminfo's run, apart from the program's entry so that other programs (the
// stand-in build, the fuzz target) can call it: reads the options, does
// what they say and returns the exit status, never ending the program.
#ifndef ZMINFO_RUN_H
#define ZMINFO_RUN_H

int zminfo_run(int argc, char **argv);

#endif
