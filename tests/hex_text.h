// hex_text.h: bytes as lower-case hex text and back, for the expectations
// of the tests and the fuzz targets. Written plainly, apart from the
// library's codec, so that the codec is never checked against itself.
#ifndef ZM_TESTS_HEX_TEXT_H
#define ZM_TESTS_HEX_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zmtest {

inline std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const std::vector<uint8_t> &b) { return hex(b.data(), b.size()); }

// "-" stands for no bytes, as in the vector files.
inline std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> out;
    if (s == "-") return out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace zmtest

#endif  // ZM_TESTS_HEX_TEXT_H
