#include "run.h"

#include "common_options.h"
#include "facts.h"
#include "options.h"
#include "output.h"
#include "token_list.h"
#include "zemro.h"

#include <cstdio>
#include <vector>

namespace zminfo {
namespace {

// --list: the table, or a JSON array; status 0 whenever the list could be
// made, with no token too. Starts and stops the library as a query run does.
int run_list(Output &out, const Settings &s) {
    int status = 0;
    std::vector<zm_key_info> tokens;
    if (!zm_init() || !list_tokens(tokens)) {
        report_zm_error(out);
        status = 1;
    } else if (s.common.json) {
        print_json(out, list_json(tokens));
    } else {
        write_out(out, list_text(tokens, !s.quiet));
    }
    if (!zm_release()) {
        report_zm_error(out);
        return 2;
    }
    return status;
}

int run_queries(Output &out, const Settings &s) {
    int status = 0;
    zm_key *key = nullptr;
    if (!zm_init()) {
        report_zm_error(out);
        status = 1;
    } else if ((key = open_selected(s.common)) == nullptr) {
        report_zm_error(out);
        std::fputs(access_hint().c_str(), stderr);
        status = 1;
    } else {
        if (!print_facts(out, key, s.facts, {s.common.json, s.quiet})) {
            report_zm_error(out);
            status = 1;
        }
        if (!zm_close_key(key)) {
            report_zm_error(out);
            status = 2;
        }
    }
    if (!zm_release()) {
        report_zm_error(out);
        return 2;
    }
    return status;
}

// Every way out goes through finish(): facts that missed standard output fail the run.
int run(int argc, char **argv) {
    zm_errno = 0;
    hold_standard_streams();
    Output out;
    const Reading reading = read_options(argc, argv);
    if (reading.ending) return finish_early(out, *reading.ending);
    const Settings &s = reading.settings;
    return finish(out, s.list ? run_list(out, s) : run_queries(out, s));
}

}  // namespace
}  // namespace zminfo

int zminfo_run(int argc, char **argv) { return zminfo::run(argc, argv); }
