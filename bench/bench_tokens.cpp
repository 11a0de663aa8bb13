// Several programs and several tokens, with the backend this build has:
//   1. the token lock's cost on an open: lock_token and release_token on an
//      emulated token's sysfs record and on a plain directory, and a whole
//      zm_open_key + zm_close_key beside it;
//   2. zm_list_keys on buses of 1, 10, 50 and 100 tokens (time per token
//      should stay flat: listing is linear);
//   3. 8 programs x 20 `zminfo -a -c` against one token under one zmemu,
//      against the same 160 runs one after another: wrong facts, failures,
//      total wall time against the sequential sum, and the CPU time of the
//      programs against their wall time.
//
//   build/bench/zm_tokens_bench [lock|list|programs]...   (default: all three)
#include "backend.h"
#include "emulator.h"
#include "zm_internal.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<std::string> tokens(size_t n) {
    std::vector<std::string> w;
    for (size_t i = 0; i < n; ++i) {
        w.push_back("--token");
        w.push_back("--serial=" + std::to_string(1000 + i));
    }
    return for_backend(w);
}

// --- 1. the lock ---------------------------------------------------------

double lock_pair_us(const char *location, int rounds) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        int fd = -1;
        const auto start = Clock::now();
        const auto got = zm::lock_token(location, "", zm::kNoWait, &fd);
        zm::release_token(fd);
        t.push_back(us_since(start));
        if (got != zm::lock_result::taken) {
            std::printf("  lock not taken on %s\n", location);
            return 0;
        }
    }
    return median(t);
}

void bench_lock() {
    std::printf("lock (%s build): median of 2000 lock + release pairs\n", kBackendName);
    zmemu::Bus bus(tokens(1));
    std::printf("  emulated record /sys/bus/usb/devices/1-1 (umockdev redirects): %8.1f us\n",
                lock_pair_us("1-1", 2000));
    if (zm_init() != 1) return;
    std::vector<double> opens;
    for (int i = 0; i < 300; ++i) {
        const auto start = Clock::now();
        zm_key *key = zm_open_key(0);
        zm_close_key(key);
        opens.push_back(us_since(start));
    }
    std::printf("  zm_open_key(0) + zm_close_key, for scale:                        %8.1f us\n",
                median(opens));
    zm_release();
}

// The same pair on a directory of the real file system, without the
// emulator's path redirection: what the lock costs on a real machine's
// sysfs is of this order (one open, one flock, one close).
void bench_lock_plain() {
    char dir[] = "/tmp/zmlock-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    std::vector<double> t;
    for (int i = 0; i < 2000; ++i) {
        const auto start = Clock::now();
        const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        flock(fd, LOCK_EX | LOCK_NB);
        close(fd);
        t.push_back(us_since(start));
    }
    rmdir(dir);
    std::printf("  plain directory, open + flock + close:                         %8.1f us\n",
                median(t));
}

// --- 2. listing ------------------------------------------------------------

// Beside each listing: the walk alone (capacity 0: nothing is opened), and
// what asking one token costs on a bus of that size (zm_open_key, status
// and serial reads, zm_close_key), which a listing does once per token.
void bench_list() {
    std::printf("zm_list_keys (%s build), median of 5\n", kBackendName);
    std::printf("  %7s %10s %13s %12s %16s\n", "tokens", "list ms", "ms per token",
                "walk ms", "one token ms");
    for (size_t n : {1, 10, 50, 100}) {
        zmemu::Bus bus(tokens(n));
        if (zm_init() != 1) return;
        std::vector<zm_key_info> keys(n);
        std::vector<double> t, walk, one;
        unsigned int count = 0;
        for (int i = 0; i < 5; ++i) {
            auto start = Clock::now();
            zm_list_keys(keys.data(), static_cast<unsigned>(keys.size()), &count);
            t.push_back(us_since(start) / 1000);
            start = Clock::now();
            zm_list_keys(nullptr, 0, &count);
            walk.push_back(us_since(start) / 1000);
            start = Clock::now();
            zm_key *key = zm_open_key(0);
            zm_status status;
            uint32_t serial = 0;
            zm_get_status(key, &status);
            zm_get_serial(key, 1, 0, &serial);
            zm_close_key(key);
            one.push_back(us_since(start) / 1000);
        }
        size_t ready = 0;
        for (const auto &k : keys) ready += k.state == ZM_KEY_READY;
        zm_release();
        const double ms = median(t);
        std::printf("  %7zu %10.1f %13.2f %12.2f %16.2f   (%u listed, %zu ready)\n", n, ms,
                    ms / double(n), median(walk), median(one), count, ready);
    }
}

// --- 3. programs -------------------------------------------------------------

struct RunResult {
    double wall_us = 0, cpu_us = 0;
    bool right = false, in_use = false;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One zminfo -a -c, its output to a file; wall and CPU time from wait4.
RunResult run_zminfo(const std::string &zminfo, const std::string &out, const std::string &facts) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char *argv[] = {const_cast<char *>(zminfo.c_str()), const_cast<char *>("-a"),
                    const_cast<char *>("-c"), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    RunResult r;
    if (posix_spawn(&pid, zminfo.c_str(), &actions, nullptr, argv, environ) != 0) return r;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.wall_us = us_since(start);
    r.cpu_us = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    const std::string got = slurp(out), err = slurp(out + ".err");
    r.right = WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == facts && err.empty();
    r.in_use = err == "USB error: Token in use by another program\n";
    return r;
}

// Under zmemu: `workers` processes each run zminfo `runs` times in a row.
int drive(const std::string &zminfo, int workers, int runs) {
    const std::string dir = "/tmp/zmbench-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string facts = [&] {
        run_zminfo(zminfo, dir + "/facts", "");
        return slurp(dir + "/facts");
    }();
    const auto start = Clock::now();
    std::vector<pid_t> children;
    for (int w = 0; w < workers; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            double wall = 0, cpu = 0, waited_wall = 0, waited_cpu = 0, fastest = 1e18;
            int right = 0, in_use = 0, waited = 0;
            std::vector<RunResult> all;
            for (int i = 0; i < runs; ++i) {
                all.push_back(run_zminfo(zminfo, dir + "/w" + std::to_string(w), facts));
                fastest = std::min(fastest, all.back().wall_us);
            }
            for (const auto &r : all) {
                wall += r.wall_us;
                cpu += r.cpu_us;
                right += r.right;
                in_use += r.in_use;
                // A run that took more than twice the worker's fastest waited.
                if (r.wall_us > 2 * fastest) {
                    ++waited;
                    waited_wall += r.wall_us;
                    waited_cpu += r.cpu_us;
                }
            }
            std::printf("W %d %d %d %.0f %.0f %d %.0f %.0f\n", right, runs - right, in_use, wall,
                        cpu, waited, waited_wall, waited_cpu);
            std::fflush(stdout);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    std::printf("T %.0f\n", us_since(start));
    std::system(("rm -rf " + dir).c_str());
    return 0;
}

struct Totals {
    int right = 0, wrong = 0, in_use = 0, waited = 0;
    double sum_wall = 0, sum_cpu = 0, waited_wall = 0, waited_cpu = 0, total_us = 0;
};

Totals programs(const char *self, int workers, int runs) {
    std::vector<std::string> args = for_backend({ZMEMU_PATH, "--token", "--delay=3"});
    for (const char *w : {"--", self, "--drive", ZMINFO_PATH})
        args.emplace_back(w);
    args.push_back(std::to_string(workers));
    args.push_back(std::to_string(runs));
    // zmemu makes its own testbed: not the one this process was started in.
    std::string command = "env -u LD_PRELOAD -u UMOCKDEV_DIR ";
    for (const auto &a : args) command += "'" + a + "' ";
    Totals t;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return t;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        int right = 0, wrong = 0, in_use = 0, waited = 0;
        double wall = 0, cpu = 0, ww = 0, wc = 0;
        if (std::sscanf(line, "W %d %d %d %lf %lf %d %lf %lf", &right, &wrong, &in_use, &wall,
                        &cpu, &waited, &ww, &wc) == 8) {
            t.right += right;
            t.wrong += wrong;
            t.in_use += in_use;
            t.sum_wall += wall;
            t.sum_cpu += cpu;
            t.waited += waited;
            t.waited_wall += ww;
            t.waited_cpu += wc;
        }
        std::sscanf(line, "T %lf", &t.total_us);
    }
    pclose(pipe);
    return t;
}

void bench_programs(const char *self) {
    std::printf("8 programs x 20 `zminfo -a -c` against one token (%s build, zmemu --delay=3)\n",
                kBackendName);
    const Totals one = programs(self, 1, 160);
    const Totals eight = programs(self, 8, 20);
    std::printf("  one after another: %d right, %d not (%d in use); wall %.0f ms\n", one.right,
                one.wrong, one.in_use, one.total_us / 1000);
    std::printf("  8 at once:         %d right, %d not (%d in use); wall %.0f ms = %.2f x the "
                "sequential sum\n",
                eight.right, eight.wrong, eight.in_use, eight.total_us / 1000,
                eight.total_us / one.sum_wall);
    std::printf("  CPU of the runs at once: %.1f%% of their wall time; of the %d runs that "
                "waited: %.1f%%\n",
                100 * eight.sum_cpu / eight.sum_wall, eight.waited,
                eight.waited_wall > 0 ? 100 * eight.waited_cpu / eight.waited_wall : 0.0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--drive") == 0)
        return drive(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    zmemu::ensure_preload(argc, argv);
    const auto wanted = [&](const char *what) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], what) == 0) return true;
        return false;
    };
    if (wanted("lock")) {
        bench_lock();
        bench_lock_plain();
    }
    if (wanted("list")) bench_list();
    if (wanted("programs")) bench_programs(argv[0]);
    return 0;
}
