// fuzz_support.h: what every fuzz target shares: a reader over the fuzz
// input, caller buffers that catch a byte written (or, under ASan, read)
// outside them, and a check that stops the run with a message.
#ifndef ZM_FUZZ_SUPPORT_H
#define ZM_FUZZ_SUPPORT_H

#include "../tests/hex_text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZM_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZM_FUZZ_ASAN 1
#endif
#ifdef ZM_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

// A failed check prints where and why, then aborts: libFuzzer keeps the
// input as a crash, and a replay run fails.
#define FUZZ_CHECK(condition, ...)                                                             \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                                 \
            std::fputc('\n', stderr);                                                          \
            if (fuzz::on_failure != nullptr) fuzz::on_failure();                               \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace fuzz {

// Called before a failed check aborts, to tell more about the case.
inline void (*on_failure)() = nullptr;

// Reads the input front to back. Past its end every read gives zeros, so a
// short input is still a whole case.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}

    uint8_t u8() {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
    bool flag() { return (u8() & 1) != 0; }

    // Up to n bytes: fewer when the input ends first.
    std::vector<uint8_t> bytes(size_t n) {
        const size_t take = n < left_ ? n : left_;
        std::vector<uint8_t> out(p_, p_ + take);
        p_ += take;
        left_ -= take;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(left_); }
    size_t left() const { return left_; }

private:
    const uint8_t *p_;
    size_t left_;
};

// A caller's buffer of exactly `size` bytes on the heap, with guard bytes
// on either side. Under ASan the guards are poisoned, so any access to them
// stops the run at once; without it, intact() finds a guard written over.
class Guarded {
public:
    static constexpr size_t kGuard = 32;
    static constexpr uint8_t kGuardByte = 0xE5;

    explicit Guarded(size_t size, uint8_t fill = 0xA5)
        : size_(size), block_(new uint8_t[size + 2 * kGuard]) {
        std::memset(block_.get(), kGuardByte, size + 2 * kGuard);
        std::memset(data(), fill, size);
#ifdef ZM_FUZZ_ASAN
        ASAN_POISON_MEMORY_REGION(block_.get(), kGuard);
        ASAN_POISON_MEMORY_REGION(block_.get() + kGuard + size, kGuard);
#endif
    }
    ~Guarded() {
#ifdef ZM_FUZZ_ASAN
        ASAN_UNPOISON_MEMORY_REGION(block_.get(), size_ + 2 * kGuard);
#endif
    }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    uint8_t *data() { return block_.get() + kGuard; }
    const uint8_t *data() const { return block_.get() + kGuard; }
    size_t size() const { return size_; }
    std::vector<uint8_t> contents() const { return {data(), data() + size_}; }

    bool intact() const {
#ifdef ZM_FUZZ_ASAN
        ASAN_UNPOISON_MEMORY_REGION(block_.get(), size_ + 2 * kGuard);
#endif
        bool good = true;
        for (size_t i = 0; i < kGuard; ++i)
            good = good && block_[i] == kGuardByte && block_[kGuard + size_ + i] == kGuardByte;
#ifdef ZM_FUZZ_ASAN
        ASAN_POISON_MEMORY_REGION(block_.get(), kGuard);
        ASAN_POISON_MEMORY_REGION(block_.get() + kGuard + size_, kGuard);
#endif
        return good;
    }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> block_;
};

// A NUL-terminated copy of bytes in a heap block of exactly that size, so
// that reading past the NUL is caught.
inline std::unique_ptr<char[]> exact_text(const std::vector<uint8_t> &bytes) {
    std::unique_ptr<char[]> text(new char[bytes.size() + 1]);
    if (!bytes.empty()) std::memcpy(text.get(), bytes.data(), bytes.size());
    text[bytes.size()] = '\0';
    return text;
}

using zmtest::hex;

// The CRC-16 of the wire (start 0xFFFF, reflected polynomial 0x8408, no
// final complement), written out here with a table so that the targets do
// not check the library's CRC against itself.
inline uint16_t crc16(const uint8_t *p, size_t n) {
    static const auto table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned b = 0; b < 256; ++b) {
            uint16_t r = static_cast<uint16_t>(b);
            for (int i = 0; i < 8; ++i)
                r = static_cast<uint16_t>((r & 1) != 0 ? (r >> 1) ^ 0x8408 : r >> 1);
            t[b] = r;
        }
        return t;
    }();
    uint16_t r = 0xFFFF;
    for (size_t i = 0; i < n; ++i) r = static_cast<uint16_t>((r >> 8) ^ table[(r ^ p[i]) & 0xFF]);
    return r;
}

}  // namespace fuzz

#endif  // ZM_FUZZ_SUPPORT_H
