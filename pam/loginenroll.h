// zmloginenroll: enrols a token for a user's logins with the PAM module
// (pam_zemro.so), and lists, removes and tests the user's tokens.
#ifndef ZM_PAM_LOGINENROLL_H
#define ZM_PAM_LOGINENROLL_H

// The whole run, for main: its exit status.
int zmloginenroll_run(int argc, char **argv);

#endif
