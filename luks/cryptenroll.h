// zmcryptenroll: enrols a token into a LUKS2 header for the cryptsetup
// plug-in (plugin.cpp), lists and removes enrolled tokens, and tests that
// one present unlocks. Its options: cryptenroll_options.h; the header's
// changes: cryptenroll_header.h; the secrets it reads: cryptenroll_secret.h.
#ifndef ZM_LUKS_CRYPTENROLL_H
#define ZM_LUKS_CRYPTENROLL_H

// One run of the command, its status returned: the program never ends here.
int zmcryptenroll_run(int argc, char **argv);

#endif
