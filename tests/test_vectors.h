// Reading the vector files under tests/vectors: one case a line, fields
// separated by blanks, '#' starts a comment, byte fields in lower-case hex
// with '-' for an empty string.
#ifndef ZM_TEST_VECTORS_H
#define ZM_TEST_VECTORS_H

#include "digest/sha_private.h"
#include "hex_text.h"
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

// The SHA compression paths this CPU runs, keyed by table and path: each
// registry ("sha1"; "sha256", which SHA-224 shares; "sha512", which SHA-384
// shares) with each of its usable paths, the portable one last. Tests take
// each as a parameter and pin that path in that table alone.
struct ShaPath {
    std::string table;
    std::string path;
};

inline std::vector<ShaPath> sha_paths(const std::string &only_table = "") {
    std::vector<ShaPath> paths;
    auto add = [&](const char *table, const auto &choice) {
        if (!only_table.empty() && only_table != table) return;
        for (const auto &impl : choice.table())
            if (impl.usable()) paths.push_back({table, impl.name});
    };
    add("sha1", zm::sha::sha1_choice());
    add("sha256", zm::sha::sha256_choice());
    add("sha512", zm::sha::sha512_choice());
    return paths;
}

inline void PrintTo(const ShaPath &p, std::ostream *os) { *os << p.table << ' ' << p.path; }

// The table an algorithm's compression comes from.
inline std::string sha_table_of(SHAversion alg) {
    switch (alg) {
    case SHA1: return "sha1";
    case SHA224:
    case SHA256: return "sha256";
    default: return "sha512";
    }
}

// The table a PinShaPath holds pinned, empty while none is.
inline std::string &pinned_sha_table() {
    static std::string table;
    return table;
}

// Whether a vector of this algorithm belongs to the current run: with a
// path pinned, only the algorithms of its table run, so each vector runs
// once per path of its own table and not again under the paths of others.
inline bool runs_pinned(SHAversion alg) {
    return pinned_sha_table().empty() || pinned_sha_table() == sha_table_of(alg);
}

// Pins the path in its table (the others keep their automatic choice) and
// returns it to the automatic choice afterwards.
class PinShaPath {
public:
    explicit PinShaPath(const ShaPath &p) : table_(p.table) {
        EXPECT_TRUE(select(p.path.c_str())) << p.table << " has no path " << p.path;
        pinned_sha_table() = table_;
    }
    ~PinShaPath() {
        select(nullptr);
        pinned_sha_table().clear();
    }
    PinShaPath(const PinShaPath &) = delete;
    PinShaPath &operator=(const PinShaPath &) = delete;

private:
    bool select(const char *name) {
        if (table_ == "sha1") return zm::sha::sha1_choice().select(name);
        if (table_ == "sha256") return zm::sha::sha256_choice().select(name);
        return zm::sha::sha512_choice().select(name);
    }
    std::string table_;
};

// A test fixture over the paths: TEST_P(Suite, ...) runs once per table
// and path with that path pinned (test names end in TABLE_PATH, e.g.
// sha512_avx2); each test file instantiates it with
// INSTANTIATE_SHA_PATHS(Suite), or INSTANTIATE_SHA_PATHS_OF(Suite, "sha1")
// for code that only one table serves, and skips the rows that
// runs_pinned() turns down.
class ShaPathTest : public ::testing::TestWithParam<ShaPath> {
protected:
    PinShaPath pin_{GetParam()};
};

#define INSTANTIATE_SHA_PATHS_OF(suite, only)                                      \
    INSTANTIATE_TEST_SUITE_P(Paths, suite, ::testing::ValuesIn(zmtest::sha_paths(only)),  \
                             [](const auto &info) {                               \
                                 return info.param.table + "_" + info.param.path; \
                             })
#define INSTANTIATE_SHA_PATHS(suite) INSTANTIATE_SHA_PATHS_OF(suite, "")

}  // namespace zmtest

#endif  // ZM_TEST_VECTORS_H
