// zm_cpu.h: which instruction-set extensions this CPU offers, and the
// registry that picks one implementation of each crypto primitive for the
// life of the process. Internal to the library and its tests.
//
// Each primitive keeps a table of implementations, fastest first; the
// first one whose `usable` test passes on this CPU is taken on first use
// and kept. The tests walk the same tables to run every vector through
// every implementation present, and may pin one (select) for the
// bit-oriented public interfaces that have no way to name a path.
#ifndef ZM_CPU_H
#define ZM_CPU_H

#include <atomic>
#include <cstddef>
#include <cstring>
#include <span>

namespace zm::cpu {

// The extensions some path of the library needs; a new path adds its own.
struct Features {
    bool ssse3;
    bool sse41;
    bool aesni;
    bool avx2;
    bool bmi2;
    bool sha;  // SHA-1 and SHA-256 extensions
};

// Read once, on first call (thread-safe static initialisation, no
// allocation, no environment). All false on machines other than x86-64 and
// in a build with ZM_CRYPTO_PORTABLE.
const Features &features();

}  // namespace zm::cpu

namespace zm::dispatch {

template <class Fn>
struct Impl {
    const char *name;    // "portable", "aesni", "shani", ...
    bool (*usable)();    // whether this CPU runs it
    Fn fn;
};

inline bool always() { return true; }

// The chosen implementation of one primitive. Constant-initialised, so it
// is ready before any constructor runs; the choice itself is made on first
// use and is the same whichever thread makes it.
template <class Fn>
class Choice {
public:
    constexpr explicit Choice(std::span<const Impl<Fn>> table) : table_(table) {}

    Fn get() {
        Fn f = active_.load(std::memory_order_relaxed);
        if (f != nullptr) return f;
        f = best();
        active_.store(f, std::memory_order_relaxed);
        return f;
    }

    // The implementations this CPU can run, in table order.
    std::span<const Impl<Fn>> table() const { return table_; }

    // Tests only: pin the implementation called `name` (false when absent
    // or not usable here); a null name returns to the automatic choice.
    bool select(const char *name) {
        if (name == nullptr) {
            active_.store(best(), std::memory_order_relaxed);
            return true;
        }
        for (const auto &impl : table_) {
            if (std::strcmp(impl.name, name) == 0 && impl.usable()) {
                active_.store(impl.fn, std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    }

private:
    Fn best() const {
        for (const auto &impl : table_)
            if (impl.usable()) return impl.fn;
        return table_.back().fn;  // the portable path closes every table
    }

    std::span<const Impl<Fn>> table_;
    std::atomic<Fn> active_{nullptr};
};

}  // namespace zm::dispatch

#endif  // ZM_CPU_H
