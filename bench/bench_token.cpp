// What one `zminfo -a -c` costs on the wire, query by query, beside the
// least the protocol allows; the CPU time it takes; and how opening a
// token grows with the devices on the bus.
//
//   zm_token_bench [runs]
#include "emulator.h"
#include "zm_internal.h"

#include <fcntl.h>
#include <libusb.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

// Runs a fixed sequence of library calls in-process on an emulated bus and sets what each step
// used beside a minimum counted by hand. The libusb wrappers and the sleep hook only add to
// running totals; one_run takes a step's share as the difference between the totals before and
// after it. report_queries prints those shares and CPU medians, process_cpu_ms measures whole
// spawned programs, and report_open_scaling times opening on longer buses. In the in-process parts
// a bus exists before zm_init, and zm_release comes before that bus is destroyed.
extern char **environ;

// Every libusb call the library makes passes through here (the link wraps
// them), so the benchmark counts calls, and the CPU time spent inside
// libusb, without touching the library.
namespace {
// Both totals only grow and are not reset between runs, so a reader must take differences. They
// are plain variables without a lock, which suits calls made from one thread.
unsigned long libusb_calls = 0;
double libusb_cpu_us = 0;

// Microseconds of CPU time of the calling thread alone: time asleep and work done by other threads
// do not count. For example, 2 s and 500 ns give 2000000.5.
double thread_cpu_us() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Adds the thread's CPU time between its construction and destruction.
struct InLibusb {
    double start = thread_cpu_us();
    ~InLibusb() { libusb_cpu_us += thread_cpu_us() - start; }
};
}  // namespace

// The linker's wrap option sends calls of name to __wrap_name and binds __real_name to the libusb
// function. The wrappers stand outside the unnamed namespace because the linker must find them by
// these exact names. The timer is a local object, so its destructor runs after the real call has
// returned, and the same body serves void functions too.
#define WRAP(ret, name, params, args)        \
    extern "C" ret __real_##name params;     \
    extern "C" ret __wrap_##name params {    \
        ++libusb_calls;                      \
        InLibusb timed;                      \
        return __real_##name args;           \
    }
WRAP(int, libusb_init, (libusb_context * *c), (c))
WRAP(void, libusb_exit, (libusb_context * c), (c))
WRAP(ssize_t, libusb_get_device_list, (libusb_context * c, libusb_device ***l), (c, l))
WRAP(void, libusb_free_device_list, (libusb_device * *l, int u), (l, u))
WRAP(libusb_device *, libusb_get_device, (libusb_device_handle * h), (h))
WRAP(int, libusb_get_device_descriptor, (libusb_device * d, libusb_device_descriptor *s), (d, s))
WRAP(int, libusb_open, (libusb_device * d, libusb_device_handle **h), (d, h))
WRAP(void, libusb_close, (libusb_device_handle * h), (h))
WRAP(int, libusb_kernel_driver_active, (libusb_device_handle * h, int i), (h, i))
WRAP(int, libusb_detach_kernel_driver, (libusb_device_handle * h, int i), (h, i))
WRAP(int, libusb_attach_kernel_driver, (libusb_device_handle * h, int i), (h, i))
WRAP(int, libusb_get_configuration, (libusb_device_handle * h, int *c), (h, c))
WRAP(int, libusb_set_configuration, (libusb_device_handle * h, int c), (h, c))
WRAP(int, libusb_claim_interface, (libusb_device_handle * h, int i), (h, i))
WRAP(int, libusb_release_interface, (libusb_device_handle * h, int i), (h, i))
WRAP(int, libusb_control_transfer,
     (libusb_device_handle * h, uint8_t t, uint8_t r, uint16_t v, uint16_t i, unsigned char *d,
      uint16_t l, unsigned int to),
     (h, t, r, v, i, d, l, to))

namespace {

// Sum of the milliseconds passed to the hook; like the libusb totals, it is read as a difference.
unsigned long slept_ms = 0;
void count_sleep(unsigned int ms) { slept_ms += ms; }

struct Cost {
    unsigned long transfers = 0, calls = 0, sleep_ms = 0;
};

// One row of the table. The fields are filled by position in one_run, so their order matters, and
// the two strings are borrowed pointers, here to literals.
struct Step {
    const char *name;
    Cost measured;
    Cost minimum;
    const char *why;
};

// The token answers capabilities with this many bytes: ceil(n / 7) chunks.
constexpr unsigned kCapsBytes = 7;
// Rounds up in integer arithmetic: 7 bytes give 13 / 7 = 1 chunk, 8 bytes would give 14 / 7 = 2.
// The byte count must match the --capabilities value that report_queries gives the emulator, which
// is 14 hex digits.
constexpr unsigned kCapsChunks = (kCapsBytes + 6) / 7;

// A reading command when every wait ends at its first poll: two chunks,
// each behind a poll; the poll that finds the first chunk; the remaining
// chunks; the ending report; the reset report. Three claimed transfers
// each, and three 1 ms sleeps.
constexpr Cost reading_command(unsigned chunks) {
    // The 7 is two written chunks with their polls (4), the finding poll, the ending report and
    // the reset report. One chunk gives 7 transfers and 21 calls, since each transfer comes with a
    // claim and a release; two chunks give 8 and 24.
    const unsigned long transfers = 7 + (chunks - 1);
    return {transfers, 3 * transfers, 3};
}

// Runs the queries of `zminfo -a -c` once, step by step.
std::vector<Step> one_run(zmemu::Bus &bus, double *cpu_us, double *own_us) {
    // The steps depend on their order: the key from "open" serves the queries up to "close", and
    // "start" and "stop" enclose them all. The minimums add up to 16 transfers, 60 libusb calls
    // and 6 ms of sleep.
    std::vector<Step> steps;
    unsigned long transfers_before = 0;
    auto measure = [&](const char *name, Cost minimum, const char *why, auto &&body) {
        const unsigned long calls = libusb_calls, slept = slept_ms;
        // bus.transfers returns a copy of the device's log, so it is called before the clock is
        // read here, and again only after the time spent has been taken. The copying then stays
        // out of the CPU figures.
        transfers_before = bus.transfers(0).size();
        const double cpu = thread_cpu_us(), inside = libusb_cpu_us;
        body();
        // The step's CPU time goes whole into cpu_us, and less the part the wrappers saw into
        // own_us. A step of 50 us with 45 us inside libusb adds 50 and 5.
        const double spent = thread_cpu_us() - cpu;
        *cpu_us += spent;
        *own_us += spent - (libusb_cpu_us - inside);
        steps.push_back({name,
                         {bus.transfers(0).size() - transfers_before, libusb_calls - calls,
                          slept_ms - slept},
                         minimum,
                         why});
    };
    zm_key *key = nullptr;
    uint32_t serial = 0;
    int vendor = 0, product = 0;
    uint8_t caps[256];
    unsigned int caps_length = 255;
    zm_status status;
    measure("start", {0, 1, 0}, "libusb_init", [] { zm_init(); });
    measure("open", {1, 9, 0},
            "device list, 1 descriptor, open, driver query, configuration query, list free, "
            "status read (claim, transfer, release)",
            [&] { key = zm_open_key(0); });
    measure("serial", reading_command(1), "reading command of 1 chunk",
            [&] { zm_get_serial(key, 1, 0, &serial); });
    measure("status", {1, 3, 0}, "one claimed transfer", [&] { zm_get_status(key, &status); });
    measure("usb ids", {0, 2, 0}, "device of the handle, its descriptor",
            [&] { zm_get_key_vid_pid(key, &vendor, &product); });
    measure("capabilities", reading_command(kCapsChunks), "reading command of 1 chunk",
            [&] { zm_get_capabilities(key, 1, 0, caps, &caps_length); });
    measure("close", {0, 2, 0},
            "driver re-attach, close (a release first: no ioctl unless a failed release "
            "left the interface claimed)",
            [&] { zm_close_key(key); });
    measure("stop", {0, 1, 0}, "libusb_exit", [] { zm_release(); });
    return steps;
}

void report_queries(int runs) {
    std::printf("zminfo -a -c, query by query, in-process against the emulator (%d runs)\n",
                runs);
    std::printf("%-13s %17s %17s %17s  %s\n", "step", "transfers", "libusb calls",
                "sleep ms", "minimum because");
    std::printf("%-13s %17s %17s %17s\n", "", "measured/minimum", "measured/minimum",
                "measured/minimum");
    // Installed before the first run, so that the sleeps of every step are counted, and removed
    // after the last, so that the later measurements run without it.
    zm::set_sleep_hook(count_sleep);
    std::vector<double> cpu, own;
    std::vector<Step> last;
    for (int run = 0; run < runs; ++run) {
        // A new bus for each run starts with an empty transfer log and a token in its initial
        // state. The token is device 0, the index one_run reads and opens.
        zmemu::Bus bus({"--token", "--capabilities=06010203040506"});
        double cpu_us = 0, own_us = 0;
        // Only the last run's counts reach the table, while the CPU times of all runs are kept for
        // the medians.
        last = one_run(bus, &cpu_us, &own_us);
        cpu.push_back(cpu_us);
        own.push_back(own_us);
    }
    zm::set_sleep_hook(nullptr);
    Cost total, total_min;
    for (const auto &s : last) {
        std::printf("%-13s %8lu/%-8lu %8lu/%-8lu %8lu/%-8lu  %s\n", s.name, s.measured.transfers,
                    s.minimum.transfers, s.measured.calls, s.minimum.calls, s.measured.sleep_ms,
                    s.minimum.sleep_ms, s.why);
        total.transfers += s.measured.transfers;
        total.calls += s.measured.calls;
        total.sleep_ms += s.measured.sleep_ms;
        total_min.transfers += s.minimum.transfers;
        total_min.calls += s.minimum.calls;
        total_min.sleep_ms += s.minimum.sleep_ms;
    }
    std::printf("%-13s %8lu/%-8lu %8lu/%-8lu %8lu/%-8lu\n", "total", total.transfers,
                total_min.transfers, total.calls, total_min.calls, total.sleep_ms,
                total_min.sleep_ms);
    // The two lists are sorted separately, so the two medians may come from different runs. With
    // an even number of runs the upper middle value is taken: index 10 of 20.
    std::sort(cpu.begin(), cpu.end());
    std::sort(own.begin(), own.end());
    std::printf("CPU time of the calling thread, median: %.0f us in all (libusb and the umockdev\n"
                "preload included), %.1f us outside libusb (the library's own code)\n\n",
                cpu[cpu.size() / 2], own[own.size() / 2]);
}

// CPU time of whole processes: `zminfo -a -c` and `zminfo -V` (start-up
// only), each under the launcher, taken from the children's rusage.
double process_cpu_ms(const std::vector<std::string> &argv, int runs) {
    std::vector<double> per_run;
    for (int run = 0; run < runs; ++run) {
        std::vector<char *> args;
        // The pointers refer to the strings in argv, which outlive the spawn. posix_spawn takes
        // non-const pointers, hence the cast, and needs the null entry after the last one.
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output and errors go to /dev/null, so the tools' text does not mix with the report.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        // posix_spawn does not search PATH, so the first word must be a path to the program. The
        // child gets this process's environment unchanged.
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
        posix_spawn_file_actions_destroy(&actions);
        int status;
        rusage usage;
        // The usage covers the child and those of its descendants that were waited for, which is
        // how a tool run by the launcher can count too. User and system time are added in
        // milliseconds: 0 s and 12500 us make 12.5.
        wait4(pid, &status, 0, &usage);
        per_run.push_back((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    }
    std::sort(per_run.begin(), per_run.end());
    return per_run[per_run.size() / 2];
}

void report_open_scaling(int runs) {
    std::printf("Opening the token last on a bus of N devices (zm_open_key + zm_close_key)\n");
    std::printf("%8s %14s %18s\n", "devices", "median us", "us per device");
    for (int devices : {1, 10, 50, 100}) {
        std::vector<std::string> words;
        // The token comes after devices - 1 others: none for a bus of 1, nine for a bus of 10.
        for (int i = 1; i < devices; ++i) words.push_back("--device=1d6b:0002");
        words.push_back("--token");
        zmemu::Bus bus(words);
        // Starting and stopping the library stay outside the timed loop, so a sample holds one
        // open and one close.
        zm_init();
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            // Wall time here, not CPU time, so waiting during an open counts as well.
            const auto t0 = std::chrono::steady_clock::now();
            zm_key *key = zm_open_key(0);
            zm_close_key(key);
            times.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count());
        }
        zm_release();
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        // The last column stays level if the cost grows in proportion to the devices; a fixed cost
        // per open makes it fall as the bus grows.
        std::printf("%8d %14.0f %18.1f\n", devices, median, median / devices);
    }
}

}  // namespace

int main(int argc, char **argv) {
    zmemu::ensure_preload(argc, argv);
    // A word that is not a number reads as 0 and becomes 1 run. At least one run is needed because
    // the medians index into lists that must not be empty.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    report_queries(runs);

    const double full = process_cpu_ms({ZMEMU_PATH, "--", ZMINFO_PATH, "-a", "-c"}, runs);
    // The -V run is the baseline: subtracting it from the full run leaves roughly what the queries
    // add to start-up.
    const double start_only = process_cpu_ms({ZMEMU_PATH, "--", ZMINFO_PATH, "-V"}, runs);
    std::printf("Process CPU time (user+sys, launcher and tool), median of %d: zminfo -a -c "
                "%.2f ms, zminfo -V %.2f ms, difference %.2f ms\n\n",
                runs, full, start_only, full - start_only);

    report_open_scaling(runs);
    return 0;
}
