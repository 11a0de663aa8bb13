// zminfo's command line, read into the settings of a run or into how the
// run ends without one (usage, version, help, a misuse). Reading never
// ends the program and writes nothing itself; only getopt's own
// diagnostics go to standard error, as it meets each bad option.
#ifndef ZMINFO_OPTIONS_H
#define ZMINFO_OPTIONS_H

#include "common_options.h"
#include "facts.h"
#include "output.h"
#include "runner.h"

#include <getopt.h>

#include <optional>
#include <span>
#include <string>

namespace zminfo {

struct Settings {
    CommonOptions common;
    FactSet facts;  // the facts asked for
    bool list = false;
    bool quiet = false;
};

using Reading = Parsed<Settings>;

// Reads argv from the start each time, so it may be called again.
Reading read_options(int argc, char **argv);

// zminfo's getopt_long table, its zeroed last entry included.
std::span<const option> long_option_table();

}  // namespace zminfo

#endif
