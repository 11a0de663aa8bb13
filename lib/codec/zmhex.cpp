// Hex and modhex text: two sixteen-letter alphabets, two letters a byte,
// high nibble first.
#include "zemro.h"

#include <cstring>

namespace {

// Searched as strings by the decoder, so each keeps its NUL.
constexpr char hex_trans[] = "0123456789abcdef";
constexpr char modhex_trans[] = "cbdefghijklnrtuv";

void encode(char *dst, const uint8_t *src, size_t count, const char *alphabet) {
    for (size_t i = 0; i < count; ++i) {
        *dst++ = alphabet[src[i] >> 4];
        *dst++ = alphabet[src[i] & 0x0F];
    }
    *dst = '\0';
}

// A character outside the alphabet counts as 0.
uint8_t nibble(char c, const char *alphabet) {
    const char *found = std::strchr(alphabet, c);
    return found != nullptr ? static_cast<uint8_t>(found - alphabet) : 0;
}

int all_in(const char *text, const char *alphabet) {
    for (; *text != '\0'; ++text)
        if (std::strchr(alphabet, *text) == nullptr) return 0;
    return 1;
}

}  // namespace

// Decodes right-aligned text into exactly dst_size bytes: an odd-length
// text reads as if a zero digit stood in front of it, and bytes past the
// text are zeroed.
static void _zemro_decode(uint8_t *dst, const char *src, size_t dst_size,
                          const char *alphabet) {
    if (dst_size == 0) return;
    const size_t length = std::strlen(src);
    size_t written = 0;
    bool high = length % 2 == 0;
    uint8_t byte = 0;
    for (size_t i = 0; i < length && written < dst_size; ++i) {
        const uint8_t value = nibble(src[i], alphabet);
        if (high) {
            byte = static_cast<uint8_t>(value << 4);
        } else {
            dst[written++] = static_cast<uint8_t>(byte | value);
            byte = 0;
        }
        high = !high;
    }
    if (written < dst_size) std::memset(dst + written, 0, dst_size - written);
}

extern "C" {

void zemro_hex_encode(char *dst, const uint8_t *src, size_t count) {
    encode(dst, src, count, hex_trans);
}

void zemro_modhex_encode(char *dst, const uint8_t *src, size_t count) {
    encode(dst, src, count, modhex_trans);
}

void zemro_hex_decode(uint8_t *dst, const char *src, size_t dst_size) {
    _zemro_decode(dst, src, dst_size, hex_trans);
}

void zemro_modhex_decode(uint8_t *dst, const char *src, size_t dst_size) {
    _zemro_decode(dst, src, dst_size, modhex_trans);
}

int zemro_hex_p(const char *text) { return all_in(text, hex_trans); }

int zemro_modhex_p(const char *text) { return all_in(text, modhex_trans); }

}  // extern "C"
