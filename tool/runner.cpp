// The family's runner: the start, the open, the failures and the end of a
// run (runner.h).
#include "runner.h"

#include "stop_signals.h"
#include "token_list.h"

#include <cstdio>

namespace zminfo {

namespace {

// Why the last open failed: its token held or refused, or none there.
Failure open_failure() {
    zm_key_info failed{};
    // The library keeps which token refused the last open, so this must run before another open
    // replaces that record; a state other than busy or no access falls through to zm_errno.
    if (zm_open_failure(&failed) != 0) {
        if (failed.state == ZM_KEY_BUSY) return Failure::in_use;
        if (failed.state == ZM_KEY_NO_ACCESS) return Failure::no_access;
    }
    return zm_errno == ZM_ERR_NO_KEY ? Failure::no_token : Failure::other;
}

// The end of the work: closing the token or stopping the library failed.
void close_failed(Run &run) {
    report_zm_error(run.out);
    // A rule with its own close status replaces even an earlier failure: under kZminfoExit, work
    // that ended with 1 ends with 2. Under kStatusStands the status is left alone.
    if (run.exit->close_failed != kStatusStands) {
        run.status = run.exit->close_failed;
        return;
    }
    if (run.status == 0)
        std::fprintf(stderr, "%s: the token was not closed cleanly; the output stands\n",
                     run.program);
}

}  // namespace

void fail(Run &run, Failure why) {
    // The enum value is the index: Failure::in_use is 2, which gives 4 under kFamilyExit and 1
    // under kZminfoExit.
    const int status = run.exit->failure[static_cast<size_t>(why)];
    // A status still 0 means no failure was told yet, so standard output gets at most one error
    // object.
    if (run.exit->json_errors && run.json && run.status == 0) {
        nlohmann::ordered_json error;
        error["error"] = zm_error_text();
        // Matches the exit status command_main will return: after SIGTERM (15) both say 143.
        error["status"] = status_after_signals(status);
        print_json(run.out, error);
    }
    report_zm_error(run.out);
    if (run.status == 0) run.status = status;
}

void refuse(Run &run, int status, const std::string &line) {
    if (stop_requested()) {
        if (run.status == 0) run.status = status;
        return;
    }
    if (run.json && run.exit->json_errors && run.status == 0) {
        nlohmann::ordered_json error;
        error["error"] = line;
        error["status"] = status;
        print_json(run.out, error);
    }
    std::fprintf(stderr, "%s: %s\n", run.program, line.c_str());
    if (run.status == 0) run.status = status;
}

bool start_library(Run &run) {
    // Set before zm_init is tried, so that end_run calls zm_release after a failed start too.
    run.started = true;
    if (zm_init() != 0) return true;
    fail(run, Failure::other);
    return false;
}

zm_key *open_token(Run &run, const CommonOptions &options) {
    if (!start_library(run)) return nullptr;
    run.key = open_selected(options);
    if (run.key == nullptr) {
        fail(run, open_failure());
        // Empty unless the open was refused for lack of access; it follows fail so that the hint
        // stands below the error.
        std::fputs(access_hint(run.program).c_str(), stderr);
    }
    return run.key;
}

Ending version_ending() { return {false, ZM_VERSION_STRING "\n", 0}; }

Ending help_ending(std::string text) { return {true, std::move(text), 0}; }

Ending usage_ending(const char *program, std::string_view fault) {
    return {false, std::string(program) + ": " + std::string(fault) + "\ntry --help\n",
            kUsageStatus};
}

Run begin_run(const char *program, const ExitRule &exit) {
    zm_errno = 0;
    hold_standard_streams();
    Run run{};
    run.program = program;
    run.exit = &exit;
    return run;
}

int end_run(Run &run) {
    // The token is closed before the library that serves it is stopped.
    if (run.key != nullptr && zm_close_key(run.key) == 0) close_failed(run);
    run.key = nullptr;
    if (run.started && zm_release() == 0) close_failed(run);
    // Comes last, since either close above may still change run.status.
    return finish(run.out, run.status, run.program);
}

int command_main(int (*run)(int, char **), int argc, char **argv) {
    catch_stop_signals();
    return status_after_signals(run(argc, argv));
}

}  // namespace zminfo
