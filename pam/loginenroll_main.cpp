// zmloginenroll: enrols a token for a user's logins with the PAM module.
#include "loginenroll.h"
#include "runner.h"

int main(int argc, char **argv) { return zminfo::command_main(zmloginenroll_run, argc, argv); }
