// zmemu: runs a command on an emulated USB bus; `zmemu --help` documents
// the bus, the tokens on it and every option.
#include "emulator.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kUsage = 125;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

struct Launch {
    std::vector<std::string> bus_words;
    std::string stats_file;
    std::string log_file;
    char **command = nullptr;
    bool help = false;
};

// The launcher's own options that name a file: --stats=FILE, --log=FILE.
bool file_option(std::string_view word, std::string_view name, std::string &file) {
    if (word != name && !(word.starts_with(name) && word[name.size()] == '='))
        return false;
    if (word.size() <= name.size() + 1)
        throw zmemu::OptionError(std::string(word) + ": needs a file; expected " +
                                 std::string(name) + "=FILE");
    file = word.substr(name.size() + 1);
    return true;
}

Launch read_arguments(int argc, char **argv) {
    Launch launch;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (!word.starts_with("--"))
            break;
        if (word == "--help")
            launch.help = true;
        else if (!file_option(word, "--stats", launch.stats_file) &&
                 !file_option(word, "--log", launch.log_file))
            launch.bus_words.emplace_back(word);
    }
    if (i < argc)
        launch.command = argv + i;
    return launch;
}

bool write_reports(const Launch &launch, const zmemu::Bus &bus) {
    bool good = true;
    auto write = [&](const std::string &file, auto &&fill) {
        if (file.empty())
            return;
        std::ofstream out(file);
        fill(out);
        // Only closing shows that the data reached the file.
        out.close();
        if (!out) {
            std::fprintf(stderr, "zmemu: cannot write %s\n", file.c_str());
            good = false;
        }
    };
    write(launch.stats_file, [&](std::ofstream &out) {
        for (size_t d = 0; d < bus.size(); ++d) {
            char ids[16];
            std::snprintf(ids, sizeof ids, "%04x:%04x", bus.vendor_id(d), bus.product_id(d));
            out << "device " << d << " " << ids << " " << to_string(bus.counters(d));
            try {
                auto token = bus.token(d);
                out << " frames=" << token.frames << " pgm_seq=" << int(token.pgm_seq)
                    << " touch_level=" << token.touch_level << " resets=" << token.resets;
            } catch (const std::out_of_range &) {
            }
            out << "\n";
        }
    });
    write(launch.log_file, [&](std::ofstream &out) {
        for (size_t d = 0; d < bus.size(); ++d)
            for (const auto &t : bus.transfers(d))
                out << "device " << d << " " << to_string(t) << "\n";
    });
    return good;
}

// The child gets the preload in front of any it already had, and inherits
// UMOCKDEV_DIR, which the testbed has set in this process. A child built
// with AddressSanitizer would refuse to start with the preload first.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    std::string preload = "LD_PRELOAD=libumockdev-preload.so.0";
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    for (char **e = environ; *e; ++e) {
        std::string_view entry = *e;
        size_t eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        std::string_view value = eq == entry.npos ? "" : entry.substr(eq + 1);
        if (name == "LD_PRELOAD" && !value.empty())
            preload += ":" + std::string(value);
        else if (name == "ASAN_OPTIONS" && !value.empty())
            asan = std::string(entry) + ":verify_asan_link_order=0";
        else if (name != "LD_PRELOAD" && name != "ASAN_OPTIONS")
            env.emplace_back(entry);
    }
    env.push_back(preload);
    env.push_back(asan);
    return env;
}

// Signals that zmemu passes on to COMMAND, so that COMMAND ends first and
// zmemu can remove the testbed after it.
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t received = 0;

void pass_on(int signal, siginfo_t *info, void *) {
    received = signal;
    // The terminal signals the whole foreground group, COMMAND included.
    if (info->si_code == SI_KERNEL)
        return;
    if (child_pid > 0)
        kill(pid_t(child_pid), signal);
}

// Catches the signals zmemu passes on, except those it was started with
// ignored (as under nohup), which COMMAND inherits ignored. They stay
// blocked, and so blocked in the testbed's threads, until COMMAND runs.
sigset_t catch_signals() {
    sigset_t caught, before;
    sigemptyset(&caught);
    struct sigaction action {};
    action.sa_sigaction = pass_on;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int signal : kPassedOn) {
        struct sigaction old {};
        sigaction(signal, nullptr, &old);
        if (old.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
        sigaddset(&caught, signal);
    }
    pthread_sigmask(SIG_BLOCK, &caught, &before);
    return before;
}

// A standard stream that zmemu was started without is held by /dev/null
// while the testbed opens its files, so that none of them takes its
// place, and is closed again for COMMAND.
std::vector<int> hold_closed_streams() {
    std::vector<int> held;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = open("/dev/null", O_RDWR);
        if (null != fd && null >= 0) {
            dup2(null, fd);
            close(null);
        }
        held.push_back(fd);
    }
    return held;
}

struct Ending {
    int status = 0;  // as zmemu's exit status
    int signal = 0;  // COMMAND died of a signal zmemu passed on: end by it too
};

Ending run(char **command, const sigset_t &unblocked, const std::vector<int> &closed) {
    std::vector<std::string> env = child_environment();
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Like system() for a ^\: it goes to COMMAND, and zmemu lives on to
    // tear the testbed down.
    struct sigaction ignore {}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGQUIT, &ignore, &old_quit);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    if (old_quit.sa_handler != SIG_IGN)
        sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &unblocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : closed)
        posix_spawn_file_actions_addclose(&actions, fd);

    pid_t pid;
    int err = posix_spawnp(&pid, command[0], &actions, &attr, command, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    int status = 0;
    if (err == 0) {
        child_pid = pid;
        sigset_t blocked;
        pthread_sigmask(SIG_SETMASK, &unblocked, &blocked);  // a pending signal goes on now
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
        child_pid = 0;
    }
    sigaction(SIGQUIT, &old_quit, nullptr);

    if (err) {
        std::fprintf(stderr, "zmemu: %s: %s\n", command[0], std::strerror(err));
        return {err == ENOENT ? kNotFound : kCannotRun};
    }
    if (!WIFSIGNALED(status))
        return {WEXITSTATUS(status)};
    const int signal = WTERMSIG(status);
    return {128 + signal, signal == received ? signal : 0};
}

// Ends zmemu by the signal COMMAND died of, as a shell expects of a
// program interrupted in its turn.
[[noreturn]] void end_by(int signal, int status) {
    std::fflush(nullptr);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    // A signal whose default action is to do nothing comes back here.
    // cppcheck-suppress unreachableCode
    std::exit(status);
}

}  // namespace

int main(int argc, char **argv) {
    Launch launch;
    try {
        launch = read_arguments(argc, argv);
    } catch (const zmemu::OptionError &e) {
        std::fprintf(stderr, "zmemu: %s\n", e.what());
        return kUsage;
    }
    if (launch.help) {
        std::fputs(zmemu::help_text().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : kUsage;
    }
    if (!launch.command) {
        std::fprintf(stderr, "zmemu: no command given; see zmemu --help\n");
        return kUsage;
    }
    const std::vector<int> closed = hold_closed_streams();
    const sigset_t unblocked = catch_signals();
    Ending ending;
    try {
        zmemu::Bus bus(launch.bus_words);
        ending = run(launch.command, unblocked, closed);
        // The command's files are closed; let umockdev tell the bus so.
        bus.wait_closed(1000);
        if (!write_reports(launch, bus) && ending.status == 0)
            ending.status = kUsage;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zmemu: %s\n", e.what());
        return kUsage;
    }
    // The testbed is gone now.
    if (ending.signal != 0)
        end_by(ending.signal, ending.status);
    return ending.status;
}
