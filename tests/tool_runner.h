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

// Runs argv[0] (a path) with the given arguments and extra environment
// entries ("NAME=value"), standard input closed.
ProcessResult run_process(const std::vector<std::string> &argv,
                          const std::vector<std::string> &extra_env = {});

#endif
