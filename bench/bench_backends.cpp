// What `zminfo -a -c` and opening a token cost with the backend this build
// has: per query the system calls that reach the token's device nodes (the
// emulator counts every ioctl on its usbfs and hidraw nodes, and each file
// of a node opened), the sleeps the waits ask for, and CPU time; then the
// time to open a token as the bus grows. Built in each build, so that the
// two backends' figures stand side by side:
//
//   build/bench/zm_backend_bench [runs]; build-hidapi/bench/zm_backend_bench [runs]
#include "backend.h"
#include "emulator.h"
#include "zm_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

unsigned long slept_ms = 0;
unsigned long sleeps = 0;
void count_sleep(unsigned int ms) {
    slept_ms += ms;
    ++sleeps;
}

double thread_cpu_us() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// A token as each backend finds it on a real system: hidapi needs the HID
// driver bound (it opens the hidraw node), libusb works with or without.
std::vector<std::string> token_words() {
    return for_backend({"--token", "--capabilities=06010203040506"});
}

struct Step {
    const char *name;
    unsigned long reports = 0, ioctls = 0, opens = 0, sleep_ms = 0, sleeps = 0;
    double cpu_us = 0;
};

std::vector<Step> one_run(zmemu::Bus &bus) {
    std::vector<Step> steps;
    auto measure = [&](const char *name, auto &&body) {
        const auto before = bus.counters(0);
        const size_t reports = bus.transfers(0).size();
        const unsigned long slept = slept_ms, n = sleeps;
        const double cpu = thread_cpu_us();
        body();
        Step s{name};
        s.cpu_us = thread_cpu_us() - cpu;
        bus.wait_closed(0);  // count what closed as closed
        const auto after = bus.counters(0);
        s.reports = bus.transfers(0).size() - reports;
        s.ioctls = after.ioctls - before.ioctls;
        s.opens = after.of(zmemu::Op::open) - before.of(zmemu::Op::open);
        s.sleep_ms = slept_ms - slept;
        s.sleeps = sleeps - n;
        steps.push_back(s);
    };
    zm_key *key = nullptr;
    uint32_t serial = 0;
    int vendor = 0, product = 0;
    uint8_t caps[256];
    unsigned int caps_length = 255;
    zm_status status;
    measure("start", [] { zm_init(); });
    measure("open", [&] { key = zm_open_key(0); });
    measure("serial", [&] { zm_get_serial(key, 1, 0, &serial); });
    measure("status", [&] { zm_get_status(key, &status); });
    measure("usb ids", [&] { zm_get_key_vid_pid(key, &vendor, &product); });
    measure("capabilities", [&] { zm_get_capabilities(key, 1, 0, caps, &caps_length); });
    measure("close", [&] { zm_close_key(key); });
    measure("stop", [] { zm_release(); });
    return steps;
}

void report_queries(int runs) {
    std::printf("[%s] zminfo -a -c, query by query, in-process against the emulator "
                "(%d runs; CPU: median)\n",
                kBackendName, runs);
    std::printf("%-13s %8s %8s %8s %9s %8s %10s\n", "step", "reports", "ioctls", "opens",
                "sleep ms", "sleeps", "CPU us");
    zm::set_sleep_hook(count_sleep);
    std::vector<std::vector<Step>> all;
    for (int run = 0; run < runs; ++run) {
        zmemu::Bus bus(token_words());
        all.push_back(one_run(bus));
    }
    zm::set_sleep_hook(nullptr);
    Step total{"total"};
    std::vector<double> totals(all.size(), 0);
    for (size_t i = 0; i < all.back().size(); ++i) {
        const Step &s = all.back()[i];
        std::vector<double> cpu;
        for (size_t r = 0; r < all.size(); ++r) {
            cpu.push_back(all[r][i].cpu_us);
            totals[r] += all[r][i].cpu_us;
        }
        std::sort(cpu.begin(), cpu.end());
        std::printf("%-13s %8lu %8lu %8lu %9lu %8lu %10.0f\n", s.name, s.reports, s.ioctls,
                    s.opens, s.sleep_ms, s.sleeps, cpu[cpu.size() / 2]);
        total.reports += s.reports;
        total.ioctls += s.ioctls;
        total.opens += s.opens;
        total.sleep_ms += s.sleep_ms;
        total.sleeps += s.sleeps;
    }
    std::sort(totals.begin(), totals.end());
    std::printf("%-13s %8lu %8lu %8lu %9lu %8lu %10.0f\n", "total", total.reports, total.ioctls,
                total.opens, total.sleep_ms, total.sleeps, totals[totals.size() / 2]);
    std::printf("ioctls per report after the open: %.2f\n\n",
                double(total.ioctls - all.back()[1].ioctls) /
                    double(total.reports - all.back()[1].reports));
}

void report_open_scaling(int runs) {
    std::printf("[%s] zm_open_key + zm_close_key with the token among N devices "
                "(median of %d)\n",
                kBackendName, runs);
    std::printf("%8s %12s %14s %16s\n", "devices", "wall us", "CPU us", "wall us/device");
    for (int devices : {1, 10, 50, 100}) {
        std::vector<std::string> words;
        for (int i = 1; i < devices; ++i) words.push_back("--device=1d6b:0002");
        for (const auto &w : token_words()) words.push_back(w);
        zmemu::Bus bus(words);
        zm_init();
        std::vector<double> wall, cpu;
        for (int run = 0; run < runs; ++run) {
            const double c0 = thread_cpu_us();
            const auto t0 = std::chrono::steady_clock::now();
            zm_key *key = zm_open_key(0);
            zm_close_key(key);
            wall.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count());
            cpu.push_back(thread_cpu_us() - c0);
        }
        zm_release();
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf("%8d %12.0f %14.0f %16.1f\n", devices, wall[wall.size() / 2],
                    cpu[cpu.size() / 2], wall[wall.size() / 2] / devices);
    }
}

}  // namespace

int main(int argc, char **argv) {
    zmemu::ensure_preload(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    report_queries(runs);
    report_open_scaling(runs);
    return 0;
}
