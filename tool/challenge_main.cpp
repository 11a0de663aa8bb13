// zmchallenge: sends a challenge to a slot of the token and prints the answer.
#include "challenge.h"
#include "runner.h"

int main(int argc, char **argv) { return zminfo::command_main(zmchallenge_run, argc, argv); }
