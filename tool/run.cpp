// zminfo's work: the list, or the selected facts of one token (run.h).
#include "run.h"

#include "facts.h"
#include "options.h"
#include "runner.h"
#include "token_list.h"

#include <vector>

namespace zminfo {
namespace {

// --list: the table, or a JSON array; status 0 whenever the list could be
// made, with no token too.
void list(Run &run, const Settings &s) {
    std::vector<zm_key_info> tokens;
    if (!start_library(run)) return;
    if (!list_tokens(tokens))
        fail(run, Failure::other);
    else if (s.common.json)
        print_json(run.out, list_json(tokens));
    else
        write_out(run.out, list_text(tokens, !s.quiet));
}

void query(Run &run, const Settings &s) {
    zm_key *key = open_token(run, s.common);
    if (key != nullptr && !print_facts(run.out, key, s.facts, {s.common.json, s.quiet}))
        fail(run, Failure::other);
}

void work(Run &run, const Settings &s) {
    if (s.list)
        list(run, s);
    else
        query(run, s);
}

constexpr Command<Settings> kZminfo = {"zminfo", kZminfoExit, read_options, work};

}  // namespace
}  // namespace zminfo

int zminfo_run(int argc, char **argv) { return zminfo::run_command(zminfo::kZminfo, argc, argv); }
