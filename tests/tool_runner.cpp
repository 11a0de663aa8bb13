/*
 * Runs a program to its end and hands back its output and status. Both output streams go to
 * temporary files rather than pipes, so a child that writes a lot never blocks on a reader and the
 * parent can simply wait, then read. The files are read only after the wait, and removed after
 * that.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char **environ;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// mkstemp creates the file, so it exists, empty, even when the child is never pointed at it; the
// caller removes it.
std::string temp_path() {
    char name[] = "/tmp/zmtool-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return name;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string> &argv,
                          const std::vector<std::string> &extra_env, Streams streams) {
    const std::string out_path = temp_path();
    const std::string err_path = temp_path();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC;
    if (streams == Streams::out_full)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    else if (streams == Streams::out_closed)
        posix_spawn_file_actions_addclose(&actions, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), kCreate, 0600);
    // File actions run in the order added, so descriptor 1 is already open here; the duplicate
    // shares its file offset, which keeps the two streams from overwriting each other.
    if (streams == Streams::merged)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else if (streams == Streams::err_closed)
        posix_spawn_file_actions_addclose(&actions, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), kCreate, 0600);

    // The pointers borrow the callers' strings, and both arrays must end in a null pointer.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;  // the extra entries first, so they win
    for (const auto &e : extra_env) env.push_back(const_cast<char *>(e.c_str()));
    for (char **e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(nullptr);

    ProcessResult result;
    pid_t pid;
    // If the spawn fails, status stays -1 and both texts are empty.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        // Exit code 3 gives 3; death by signal 9 gives 137.
        result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return result;
}
