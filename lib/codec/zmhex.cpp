// Hex and modhex text: two sixteen-letter alphabets, two letters a byte,
// high nibble first.
//
// Key text is secret, so neither direction looks a digit or a character up
// in a table or branches on its value: each alphabet is also written as a
// few runs of consecutive characters with consecutive values, and a
// character or a nibble is compared with every run by arithmetic masks.
// Only the text's length and its NUL, which are public, steer the loops.
#include "zemro.h"

#include <array>
#include <cstring>
#include <span>
#include <type_traits>

namespace {

// The alphabets as the letters of the values 0 to 15; the runs below are
// checked against them when this file compiles.
constexpr char hex_trans[] = "0123456789abcdef";
constexpr char modhex_trans[] = "cbdefghijklnrtuv";

// `count` characters from `first_char` stand for the values from
// `first_value` on.
struct Run {
    uint8_t first_char, count, first_value;
};

struct Alphabet {
    const char *letters;
    std::span<const Run> runs;
};

constexpr Run hex_runs[] = {{'0', 10, 0}, {'a', 6, 10}};
constexpr Run modhex_runs[] = {{'c', 1, 0}, {'b', 1, 1}, {'d', 9, 2},
                               {'n', 1, 11}, {'r', 1, 12}, {'t', 3, 13}};
constexpr Alphabet hex{hex_trans, hex_runs};
constexpr Alphabet modhex{modhex_trans, modhex_runs};

// Hides a value from the optimiser, which could otherwise reason about its
// range, see that a mask is all ones or zero, and turn the arithmetic into
// a select or a branch.
constexpr uint32_t opaque(uint32_t v) {
    if (!std::is_constant_evaluated()) __asm__("" : "+r"(v));
    return v;
}

// All ones when lo <= x < lo + n, else 0 (every argument below 2^16). The
// difference wraps to above 2^31 when x < lo; unsigned and hidden, it
// leaves the compiler no comparison to rebuild.
constexpr uint32_t in_range(uint32_t x, uint32_t lo, uint32_t n) {
    const uint32_t d = opaque(x - lo);
    const uint32_t inside = ((d - n) >> 31) & ~(d >> 31);
    return opaque(0u - inside);
}

constexpr char letter(uint32_t value, const Alphabet &a) {
    uint32_t c = 0;
    for (const Run &r : a.runs)
        c |= in_range(value, r.first_value, r.count) & (value - r.first_value + r.first_char);
    return static_cast<char>(c);
}

struct Digit {
    uint32_t value;  // 0 for a character outside the alphabet
    uint32_t found;  // all ones when it is inside
};

constexpr Digit digit(char ch, const Alphabet &a) {
    const uint32_t c = static_cast<uint8_t>(ch);
    Digit d{0, 0};
    for (const Run &r : a.runs) {
        const uint32_t m = in_range(c, r.first_char, r.count);
        d.value |= m & (c - r.first_char + r.first_value);
        d.found |= m;
    }
    return d;
}

// The runs say what the alphabet strings say, for every value and every
// character but the NUL (which no text holds before its end).
constexpr bool runs_match(const Alphabet &a) {
    for (uint32_t v = 0; v < 16; ++v)
        if (letter(v, a) != a.letters[v]) return false;
    for (uint32_t c = 1; c < 256; ++c) {
        uint32_t at = 0;
        while (at < 16 && static_cast<uint8_t>(a.letters[at]) != c) ++at;
        const Digit d = digit(static_cast<char>(c), a);
        if (d.found != (at < 16 ? ~0u : 0u) || d.value != (at < 16 ? at : 0)) return false;
    }
    return true;
}
static_assert(runs_match(hex) && runs_match(modhex));

void encode(char *dst, const uint8_t *src, size_t count, const Alphabet &a) {
    for (size_t i = 0; i < count; ++i) {
        *dst++ = letter(src[i] >> 4, a);
        *dst++ = letter(src[i] & 0x0F, a);
    }
    *dst = '\0';
}

// Every character is looked at, so the time tells nothing of where the
// first foreign one stands.
int all_in(const char *text, const Alphabet &a) {
    uint32_t found = ~0u;
    for (; *text != '\0'; ++text) found &= digit(*text, a).found;
    return static_cast<int>(found & 1);
}

}  // namespace

// Decodes right-aligned text into exactly dst_size bytes: an odd-length
// text reads as if a zero digit stood in front of it, and bytes past the
// text are zeroed.
static void _zemro_decode(uint8_t *dst, const char *src, size_t dst_size, const Alphabet &a) {
    if (dst_size == 0) return;
    const size_t length = std::strlen(src);
    size_t written = 0;
    bool high = length % 2 == 0;
    uint32_t byte = 0;
    for (size_t i = 0; i < length && written < dst_size; ++i) {
        const uint32_t value = digit(src[i], a).value;
        if (high) {
            byte = value << 4;
        } else {
            dst[written++] = static_cast<uint8_t>(byte | value);
            byte = 0;
        }
        high = !high;
    }
    if (written < dst_size) std::memset(dst + written, 0, dst_size - written);
}

extern "C" {

// see zemro.h
void zemro_hex_encode(char *dst, const uint8_t *src, size_t count) {
    encode(dst, src, count, hex);
}

// see zemro.h
void zemro_modhex_encode(char *dst, const uint8_t *src, size_t count) {
    encode(dst, src, count, modhex);
}

// see zemro.h
void zemro_hex_decode(uint8_t *dst, const char *src, size_t dst_size) {
    _zemro_decode(dst, src, dst_size, hex);
}

// see zemro.h
void zemro_modhex_decode(uint8_t *dst, const char *src, size_t dst_size) {
    _zemro_decode(dst, src, dst_size, modhex);
}

// see zemro.h
int zemro_hex_p(const char *text) { return all_in(text, hex); }

// see zemro.h
int zemro_modhex_p(const char *text) { return all_in(text, modhex); }

}  // extern "C"
