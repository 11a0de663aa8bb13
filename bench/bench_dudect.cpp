// Usage: zm_dudect_bench [measurements-per-path [filter]]
//
// Timing leakage of AES on every path this CPU runs, by the "dudect"
// method: each call gets, at random, either the fixed secret (key and block
// all zero) or a random one; its time in cycles goes to that class, and a
// Welch t-test asks whether the two classes' times differ. Besides the raw
// times, the test runs on times cropped at 100 percentiles (the slow tail
// is mostly interrupts) and on the squared distances from each class's mean
// (a second-order test). Prints the largest |t| over all these per path:
// below 4.5 nothing is seen; above 10 the time depends on the secret.
// A control that compares its secret with an early exit shows what a leak
// looks like. A benchmark, not a test: its verdict depends on the machine.
#include "codec/aes_impl.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace {

inline uint64_t ticks() {
#if defined(__x86_64__)
    _mm_lfence();
    const uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// Welford's running mean and variance of one class.
struct Moments {
    double n = 0, mean = 0, m2 = 0;
    void add(double x) {
        n += 1;
        const double d = x - mean;
        mean += d / n;
        m2 += d * (x - mean);
    }
    double variance() const { return n > 1 ? m2 / (n - 1) : 0; }
};

struct TTest {
    Moments cls[2];
    void add(int c, double x) { cls[c].add(x); }
    double t() const {
        const double se = std::sqrt(cls[0].variance() / cls[0].n + cls[1].variance() / cls[1].n);
        return se > 0 ? (cls[0].mean - cls[1].mean) / se : 0;
    }
};

constexpr int kPercentiles = 100;
constexpr size_t kBatch = 1 << 16;
constexpr double kEnough = 10000;  // measurements before a test counts

struct Result {
    double max_t = 0;
    std::string which;
    double mean[2] = {0, 0};
};

using block_fn = zm::aes::block_fn;

// Measures `total` calls of fn, then the t statistics.
Result measure(block_fn fn, size_t total, std::mt19937_64 &rng) {
    struct Input {
        std::array<uint8_t, 16> key, block;
        int cls;
    };
    std::vector<Input> inputs(kBatch);
    std::vector<uint64_t> times(kBatch);
    std::array<double, kPercentiles> cut{};
    TTest raw, second;
    std::array<TTest, kPercentiles> cropped;

    for (size_t done = 0, batch = 0; done < total; ++batch) {
        for (Input &in : inputs) {
            in.cls = static_cast<int>(rng() & 1);
            for (size_t i = 0; i < 16; i += 8) {
                const uint64_t k = in.cls == 0 ? 0 : rng(), b = in.cls == 0 ? 0 : rng();
                std::memcpy(in.key.data() + i, &k, 8);
                std::memcpy(in.block.data() + i, &b, 8);
            }
        }
        for (size_t i = 0; i < kBatch; ++i) {
            uint8_t work[16];
            std::memcpy(work, inputs[i].block.data(), 16);
            const uint64_t start = ticks();
            fn(work, inputs[i].key.data());
            times[i] = ticks() - start;
            __asm__ __volatile__("" : : "r"(work) : "memory");
        }
        if (batch == 0) {
            // The first batch warms up and sets the crop points: the
            // percentiles 1 - 0.5^(10 (i + 1) / 100), denser near the top.
            std::vector<uint64_t> sorted(times);
            std::sort(sorted.begin(), sorted.end());
            for (int i = 0; i < kPercentiles; ++i) {
                const double p = 1 - std::pow(0.5, 10.0 * (i + 1) / kPercentiles);
                cut[static_cast<size_t>(i)] =
                    static_cast<double>(sorted[static_cast<size_t>(p * (kBatch - 1))]);
            }
            continue;
        }
        for (size_t i = 0; i < kBatch; ++i) {
            const int c = inputs[i].cls;
            const double x = static_cast<double>(times[i]);
            raw.add(c, x);
            for (int p = 0; p < kPercentiles; ++p)
                if (x < cut[static_cast<size_t>(p)]) cropped[static_cast<size_t>(p)].add(c, x);
            if (raw.cls[c].n > kEnough) {
                const double d = x - raw.cls[c].mean;
                second.add(c, d * d);
            }
        }
        done += kBatch;
    }

    Result r;
    auto consider = [&r](const TTest &t, const std::string &which) {
        if (t.cls[0].n + t.cls[1].n < kEnough) return;
        if (std::fabs(t.t()) > r.max_t) {
            r.max_t = std::fabs(t.t());
            r.which = which;
        }
    };
    consider(raw, "raw");
    for (int p = 0; p < kPercentiles; ++p)
        consider(cropped[static_cast<size_t>(p)], "cropped at " +
                 std::to_string(static_cast<long long>(cut[static_cast<size_t>(p)])));
    consider(second, "second order");
    r.mean[0] = raw.cls[0].mean;
    r.mean[1] = raw.cls[1].mean;
    return r;
}

// Compares key and block with an early exit: all-zero key and block match
// to the end, random ones part at the first byte. A leak by construction.
void control_early_exit(uint8_t *block, const uint8_t *key) {
    size_t i = 0;
    while (i < 16 && block[i] == key[i]) ++i;
    block[0] = static_cast<uint8_t>(block[0] + i);
}

struct Subject {
    std::string name;
    block_fn fn;
};

std::vector<Subject> subjects() {
    std::vector<Subject> all;
    struct Direction {
        const char *name;
        zm::dispatch::Choice<block_fn> &choice;
    };
    const Direction directions[] = {{"encrypt", zm::aes::encrypt_choice()},
                                    {"decrypt", zm::aes::decrypt_choice()}};
    for (const Direction &d : directions)
        for (const auto &impl : d.choice.table())
            if (impl.usable())
                all.push_back({std::string("AES ") + d.name + " " + impl.name, impl.fn});
    all.push_back({"control: early-exit compare", control_early_exit});
    return all;
}

}  // namespace

int main(int argc, char **argv) {
    const size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4000000;
    const std::string only = argc > 2 ? argv[2] : "";
    std::mt19937_64 rng(std::random_device{}());
    std::printf("%zu measurements a path (after one warm-up batch); |t| > 10: leak\n", total);
    std::printf("%-30s %8s %12s %12s  %s\n", "path", "max |t|", "fixed", "random", "largest in");
    for (const Subject &s : subjects()) {
        if (s.name.find(only) == std::string::npos) continue;
        const Result r = measure(s.fn, total, rng);
        std::printf("%-30s %8.2f %12.1f %12.1f  %s%s\n", s.name.c_str(), r.max_t, r.mean[0],
                    r.mean[1], r.which.c_str(), r.max_t > 10 ? "  LEAK" : "");
        std::fflush(stdout);
    }
    return 0;
}
