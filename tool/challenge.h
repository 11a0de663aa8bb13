// zmchallenge's run, apart from the program's entry: reads the options and
// the challenge, asks the token and returns the exit status.
#ifndef ZMINFO_CHALLENGE_H
#define ZMINFO_CHALLENGE_H

int zmchallenge_run(int argc, char **argv);

#endif
