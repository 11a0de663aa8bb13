// The one runner of the zminfo family. A command is its options (read
// into its settings, or into an Ending that ends the run at once), its
// work and its page; the runner does the rest the same way for each: the
// program's name in its lines, standard streams held, --help, -V and
// usage errors, the start of the library, the open of the chosen token
// with its failure's status and access hint, the final close of the token
// and zm_release, the exit status (ExitRule) and the signals' 128+N.
#ifndef ZMINFO_RUNNER_H
#define ZMINFO_RUNNER_H

#include "common_options.h"
#include "output.h"
#include "zemro.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zminfo {

// What a failed run met, as far as a script would branch on it.
enum class Failure : size_t { other, no_token, in_use, no_access, no_touch };
inline constexpr size_t kFailureCount = static_cast<size_t>(Failure::no_touch) + 1;

// A misused command line, for every command.
inline constexpr int kUsageStatus = 2;

// The work's status stands whatever the final close says (ExitRule).
inline constexpr int kStatusStands = -1;

// How a command's runs end.
struct ExitRule {
    std::array<int, kFailureCount> failure;  // the status of each Failure
    // When closing the token or stopping the library fails after the work:
    // that status, or kStatusStands (the output is good: an answer that was
    // read is valid, and a script that checks the status would throw it
    // away), with a line saying so on standard error.
    int close_failed;
    bool json_errors;  // with --json, a failure is one object on standard output
};

// The family's rule: distinct statuses for what scripts branch on.
inline constexpr ExitRule kFamilyExit = {{1, 3, 4, 5, 6}, kStatusStands, true};
// zminfo's statuses as written before the family grew: every failure 1, a
// failed close or stop 2, and nothing on standard output for a failure.
inline constexpr ExitRule kZminfoExit = {{1, 1, 1, 1, 1}, 2, false};

// One run of a command: what its work and the runner share.
struct Run {
    const char *program;
    const ExitRule *exit;
    Output out;
    bool json = false;
    int status = 0;         // the first failure's
    bool started = false;   // zm_init tried: zm_release is due
    zm_key *key = nullptr;  // closed by the runner at the end
};

// Reports the failure in zm_errno (the library's line on standard error;
// with --json and the family's rule also {"error":...,"status":N} on
// standard output) and makes it the run's status, unless one came before.
void fail(Run &run, Failure why);

// A failure the command tells of in its own words (not the library's): its
// line on standard error after the program's name, with --json and the
// family's rule also {"error":...,"status":N} on standard output, and
// status made the run's unless one came before. After a stop signal it
// only sets the status: the signal's 128+N tells why.
void refuse(Run &run, int status, const std::string &line);

// Starts the library, once a run; false once its failure is reported.
bool start_library(Run &run);

// Starts the library (start_library) and opens the token the options choose, kept in
// run.key for the runner to close; null once the failure is reported,
// with the access hint when the token's node refused this user.
zm_key *open_token(Run &run, const CommonOptions &options);

// The Endings every command shares.
Ending version_ending();               // -V: the version, on standard error
Ending help_ending(std::string text);  // --help: on standard output, 0
Ending usage_ending(const char *program, std::string_view fault);  // the fault, try --help, 2

template <class Settings>
struct Parsed {
    Settings settings;
    std::optional<Ending> ending;  // set: write it and end, the library untouched
};

// A command: Settings holds `common` (CommonOptions).
template <class Settings>
struct Command {
    const char *program;
    const ExitRule &exit;
    Parsed<Settings> (*read_options)(int argc, char **argv);
    void (*work)(Run &run, const Settings &settings);
};

Run begin_run(const char *program, const ExitRule &exit);
// Closes the token, stops the library, closes standard output: the status.
int end_run(Run &run);

// Runs a command and returns its status, never ending the program.
template <class Settings>
int run_command(const Command<Settings> &command, int argc, char **argv) {
    Run run = begin_run(command.program, command.exit);
    const Parsed<Settings> parsed = command.read_options(argc, argv);
    if (parsed.ending) return finish_early(run.out, *parsed.ending, command.program);
    run.json = parsed.settings.common.json;
    command.work(run, parsed.settings);
    return end_run(run);
}

// A command's main: stop signals caught for the whole run, and 128+N
// after stop signal N.
int command_main(int (*run)(int, char **), int argc, char **argv);

}  // namespace zminfo

#endif
