// zmemu: runs a command on an emulated USB bus; `zmemu --help` documents
// the bus, the tokens on it and every option.
#include "emulator.h"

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
        else if (word.starts_with("--stats="))
            launch.stats_file = word.substr(8);
        else if (word.starts_with("--log="))
            launch.log_file = word.substr(6);
        else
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

int run(char **command) {
    std::vector<std::string> env = child_environment();
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Like system(): a ^C goes to the command, and zmemu lives on to tear
    // the testbed down.
    struct sigaction ignore {}, old_int{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid;
    int err = posix_spawnp(&pid, command[0], nullptr, &attr, command, envp.data());
    posix_spawnattr_destroy(&attr);
    int status = 0;
    if (err == 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);

    if (err) {
        std::fprintf(stderr, "zmemu: %s: %s\n", command[0], std::strerror(err));
        return err == ENOENT ? kNotFound : kCannotRun;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char **argv) {
    Launch launch = read_arguments(argc, argv);
    if (launch.help) {
        std::fputs(zmemu::help_text().c_str(), stdout);
        return 0;
    }
    if (!launch.command) {
        std::fprintf(stderr, "zmemu: no command given; see zmemu --help\n");
        return kUsage;
    }
    try {
        zmemu::Bus bus(launch.bus_words);
        int status = run(launch.command);
        // The command's files are closed; let umockdev tell the bus so.
        bus.wait_closed(1000);
        if (!write_reports(launch, bus) && status == 0)
            status = kUsage;
        return status;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zmemu: %s\n", e.what());
        return kUsage;
    }
}
