// Runs a program as a process and captures what it wrote and how it ended.
#ifndef TOOL_RUNNER_H
#define TOOL_RUNNER_H

#include <string>
#include <vector>

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

// Where the program's standard output and error go; each is captured
// unless said otherwise.
enum class Streams {
    apart,          // out and err captured apart
    merged,         // both into out, as with 2>&1, in the order written
    out_full,       // standard output is /dev/full
    out_closed,     // standard output is closed
    err_closed,     // standard error is closed
};

// Runs argv[0] (a path) with the given arguments and extra environment
// entries ("NAME=value"), standard input from /dev/null.
ProcessResult run_process(const std::vector<std::string> &argv,
                          const std::vector<std::string> &extra_env = {},
                          Streams streams = Streams::apart);

// base with more words behind it: a bus with a fault, options with one more.
inline std::vector<std::string> with(std::vector<std::string> base,
                                     const std::vector<std::string> &more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

#endif
