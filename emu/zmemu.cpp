// zmemu: runs a command on an emulated USB bus; `zmemu --help` documents
// the bus, the tokens on it and every option.
#include "emulator.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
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

constexpr std::string_view kPreload = "libumockdev-preload.so.0";
constexpr std::string_view kAsanOrder = "verify_asan_link_order=0";

// The shim that lets processes started together bind their uevent sockets
// (uevent_bind.cpp): beside zmemu in a build tree, else where an install
// puts it relative to zmemu (whatever the prefix), else where the
// configured prefix puts it; without it COMMAND runs all the same.
std::string bind_shim() {
    std::array<char, PATH_MAX> self{};
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n > 0) {
        std::string dir(self.data(), static_cast<size_t>(n));
        dir.erase(dir.rfind('/') + 1);
        for (const std::string_view place : {"libzmemu-bind.so", ZMEMU_BIND_FROM_BINDIR}) {
            std::string shim = dir + std::string(place);
            if (access(shim.c_str(), R_OK) == 0) return shim;
        }
    }
    return access(ZMEMU_BIND_INSTALLED, R_OK) == 0 ? ZMEMU_BIND_INSTALLED : "";
}

// The dynamic loader splits LD_PRELOAD at these.
constexpr char kPreloadSeparators[] = " :";

bool preloadable(std::string_view path) {
    return path.find_first_of(kPreloadSeparators) == path.npos;
}

// A path of the shim that LD_PRELOAD can hold: its own, or else a link to
// it in the testbed's directory, which goes with the testbed. Throws when
// neither will do.
std::string preloadable_shim(const std::string &shim) {
    if (shim.empty() || preloadable(shim)) return shim;
    const char *testbed = std::getenv("UMOCKDEV_DIR");
    std::string link = std::string(testbed ? testbed : "") + "/libzmemu-bind.so";
    const std::string cannot = "cannot preload " + shim + ": the dynamic loader splits ";
    if (!testbed || !preloadable(link))
        throw std::runtime_error(cannot + "LD_PRELOAD at spaces and colons, and the directory " +
                                 (testbed ? testbed : "") + " for a link to it has them too " +
                                 "(TMPDIR chooses where it is made)");
    if (symlink(shim.c_str(), link.c_str()) != 0)
        throw std::runtime_error("cannot link " + link + " to " + shim + ": " +
                                 std::strerror(errno));
    return link;
}

// The child gets the bind shim and the preload in front of any it already had, and inherits
// UMOCKDEV_DIR, which the testbed has set in this process. A child built
// with AddressSanitizer would refuse to start with the preload first.
// zmemu runs under the preload itself (see main), so its own environment
// may hold both already: they are not added twice.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    const std::string bind = preloadable_shim(bind_shim());
    std::string preload = "LD_PRELOAD=" + (bind.empty() ? "" : bind + ":") + std::string(kPreload);
    std::string asan = "ASAN_OPTIONS=" + std::string(kAsanOrder);
    for (char **e = environ; *e; ++e) {
        std::string_view entry = *e;
        size_t eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        std::string_view value = eq == entry.npos ? "" : entry.substr(eq + 1);
        if (name == "LD_PRELOAD") {
            while (!value.empty()) {
                const size_t colon = std::min(value.find(':'), value.size());
                const std::string_view library = value.substr(0, colon);
                if (library != kPreload && library != bind && colon > 0)
                    preload += ":" + std::string(value.substr(0, colon));
                value.remove_prefix(std::min(colon + 1, value.size()));
            }
        } else if (name == "ASAN_OPTIONS" && !value.empty()) {
            asan = std::string(entry);
            if (value.find(kAsanOrder) == value.npos)
                asan += ":" + std::string(kAsanOrder);
        } else if (name != "LD_PRELOAD" && name != "ASAN_OPTIONS") {
            env.emplace_back(entry);
        }
    }
    env.push_back(preload);
    env.push_back(asan);
    return env;
}

// What zmemu was started with, read before the testbed exists: COMMAND
// starts with the same, whatever the testbed's libraries change in zmemu
// (GLib ignores SIGPIPE once it makes a socket; umockdev's ptys for hidraw
// nodes are not close-on-exec).
struct Inherited {
    uint64_t ignored = 0;  // bit N-1: signal N is ignored
    std::vector<int> fds;  // open descriptors, ascending
};

// The kernel's own mask, which also shows glibc's internal signals (32 and
// 33) that sigaction will not report.
uint64_t ignored_signals() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigIgn:"))
            return std::strtoull(line.c_str() + 7, nullptr, 16);
    uint64_t ignored = 0;
    for (int signal = 1; signal <= 64; ++signal) {
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            ignored |= uint64_t(1) << (signal - 1);
    }
    return ignored;
}

std::vector<int> open_fds() {
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return fds;
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && end != entry->d_name && fd != dirfd(dir))
            fds.push_back(int(fd));
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Every descriptor zmemu was not started with stays behind when COMMAND
// starts: the testbed's, and the /dev/null holding a closed standard stream.
void close_on_exec_all_but(const std::vector<int> &inherited) {
    for (int fd : open_fds()) {
        if (std::binary_search(inherited.begin(), inherited.end(), fd))
            continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0)
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

bool ignored_at_start(const Inherited &inherited, int signal) {
    return signal <= 64 && (inherited.ignored >> (signal - 1) & 1);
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
// place; COMMAND starts without it again, as it is no inherited one.
void hold_closed_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = open("/dev/null", O_RDWR);
        if (null != fd && null >= 0) {
            dup2(null, fd);
            close(null);
        }
    }
}

struct Ending {
    int status = 0;  // as zmemu's exit status
    int signal = 0;  // COMMAND died of a signal zmemu passed on: end by it too
};

// In the forked child: every signal as zmemu found it, ignored or at its
// default (posix_spawn could not ignore one that zmemu must not: SIGCHLD),
// and the mask zmemu was started with; then COMMAND. Only async-signal-safe
// calls here: the parent has threads. A failed exec sends its errno back.
[[noreturn]] void exec_command(char **command, char **envp, const Inherited &inherited,
                               const sigset_t &mask, int report) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        action.sa_handler = ignored_at_start(inherited, signal) ? SIG_IGN : SIG_DFL;
        // Refused for SIGKILL, SIGSTOP and glibc's own signals, which the
        // exec resets unless they were ignored from the start.
        sigaction(signal, &action, nullptr);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execvpe(command[0], command, envp);
    const int err = errno;
    [[maybe_unused]] const ssize_t sent = write(report, &err, sizeof err);
    _exit(kCannotRun);
}

// Starts COMMAND; 0, or the errno of a failed start.
int start(char **command, char **envp, const Inherited &inherited, const sigset_t &mask,
          pid_t &pid) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    close_on_exec_all_but(inherited.fds);
    pid = fork();
    if (pid == 0)
        exec_command(command, envp, inherited, mask, report[1]);
    int err = pid < 0 ? errno : 0;
    close(report[1]);
    if (pid > 0) {
        ssize_t n;
        while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
        if (n != ssize_t(sizeof err))
            err = 0;  // the exec closed the pipe: COMMAND runs
        else
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    close(report[0]);
    return err;
}

Ending run(char **command, const sigset_t &unblocked, const Inherited &inherited,
           zmemu::Bus &bus) {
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
    pid_t pid = -1;
    const int err = start(command, envp.data(), inherited, unblocked, pid);
    int status = 0;
    if (err == 0) {
        bus.start_clock();
        child_pid = pid;
        sigset_t blocked;
        pthread_sigmask(SIG_SETMASK, &unblocked, &blocked);  // a pending signal goes on now
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
        child_pid = 0;
        bus.stop_clock();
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

// A help text that did not reach standard output is zmemu's own failure.
int print_help() {
    const std::string text = zmemu::help_text();
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return 0;
    std::fprintf(stderr, "zmemu: write error: %s\n", std::strerror(errno));
    return kUsage;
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
    if (launch.help)
        return print_help();
    if (!launch.command) {
        std::fprintf(stderr, "zmemu: no command given; see zmemu --help\n");
        return kUsage;
    }
    // The testbed can send uevents (plugging a device in and out) only from
    // a process that sees its sysfs, through the preload; this re-executes
    // zmemu under it unless it is loaded already.
    zmemu::ensure_preload(argc, argv);
    const Inherited inherited{ignored_signals(), open_fds()};
    // zmemu itself must see COMMAND end; COMMAND gets SIGCHLD ignored again.
    if (ignored_at_start(inherited, SIGCHLD))
        signal(SIGCHLD, SIG_DFL);
    hold_closed_streams();
    const sigset_t unblocked = catch_signals();
    Ending ending;
    try {
        zmemu::Bus bus(launch.bus_words);
        ending = run(launch.command, unblocked, inherited, bus);
        // The command's files are closed; let umockdev tell the bus so. Its
        // worker notices within milliseconds, but a loaded machine can hold
        // it up: the wait ends as soon as it has.
        bus.wait_closed();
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
