// Reading the vector files under tests/vectors: one case a line, fields
// separated by blanks, '#' starts a comment, byte fields in lower-case hex
// with '-' for an empty string.
#ifndef ZM_TEST_VECTORS_H
#define ZM_TEST_VECTORS_H

#include "digest/sha_private.h"
#include "zemro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zmtest {

using Bytes = std::vector<uint8_t>;

struct Row {
    int line;
    std::vector<std::string> f;
};

// All rows of a vector file; a missing or empty file fails the test, so a
// run that read nothing cannot pass.
inline std::vector<Row> read_vectors(const std::string &name) {
    std::vector<Row> rows;
    std::ifstream in(std::string(ZM_CRYPTO_VECTOR_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << "cannot open " << name;
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream fields(text);
        Row row{line, {}};
        for (std::string f; fields >> f;) row.f.push_back(f);
        if (!row.f.empty()) rows.push_back(std::move(row));
    }
    EXPECT_FALSE(rows.empty()) << name << " has no cases";
    return rows;
}

inline Bytes unhex(const std::string &s) {
    Bytes out;
    if (s == "-") return out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const Bytes &b) { return hex(b.data(), b.size()); }

inline SHAversion alg_of(const std::string &name) {
    if (name == "SHA1") return SHA1;
    if (name == "SHA224") return SHA224;
    if (name == "SHA256") return SHA256;
    if (name == "SHA384") return SHA384;
    if (name == "SHA512") return SHA512;
    ADD_FAILURE() << "unknown algorithm " << name;
    return SHA1;
}

inline std::string where(const std::string &file, const Row &row) {
    return file + ":" + std::to_string(row.line);
}

// The SHA compression paths this CPU runs, by name, over the three
// registries (portable last). Tests take each as a parameter and pin it.
inline std::vector<std::string> sha_paths() {
    std::vector<std::string> names;
    auto add = [&](const auto &table) {
        for (const auto &impl : table)
            if (impl.usable() &&
                std::find(names.begin(), names.end(), impl.name) == names.end())
                names.emplace_back(impl.name);
    };
    add(zm::sha::sha1_choice().table());
    add(zm::sha::sha256_choice().table());
    add(zm::sha::sha512_choice().table());
    // Keep the portable path last, wherever the tables listed it.
    auto portable = std::find(names.begin(), names.end(), "portable");
    if (portable != names.end()) std::rotate(portable, portable + 1, names.end());
    return names;
}

// Pins the named path in every registry that has it (the others keep their
// own choice) and returns all three to the automatic choice afterwards.
class PinShaPath {
public:
    explicit PinShaPath(const std::string &name) {
        zm::sha::sha1_choice().select(name.c_str());
        zm::sha::sha256_choice().select(name.c_str());
        zm::sha::sha512_choice().select(name.c_str());
    }
    ~PinShaPath() {
        zm::sha::sha1_choice().select(nullptr);
        zm::sha::sha256_choice().select(nullptr);
        zm::sha::sha512_choice().select(nullptr);
    }
    PinShaPath(const PinShaPath &) = delete;
    PinShaPath &operator=(const PinShaPath &) = delete;
};

// A test fixture over the paths: TEST_P(ShaPath, ...) runs once per path
// with that path pinned; each test file instantiates it with
// INSTANTIATE_SHA_PATHS(Suite).
class ShaPathTest : public ::testing::TestWithParam<std::string> {
protected:
    PinShaPath pin_{GetParam()};
};

#define INSTANTIATE_SHA_PATHS(suite)                                             \
    INSTANTIATE_TEST_SUITE_P(Paths, suite, ::testing::ValuesIn(zmtest::sha_paths()), \
                             [](const auto &info) { return info.param; })

}  // namespace zmtest

#endif  // ZM_TEST_VECTORS_H
