// Reading the vector files under tests/vectors: one case a line, fields
// separated by blanks, '#' starts a comment, byte fields in lower-case hex
// with '-' for an empty string.
#ifndef ZM_TEST_VECTORS_H
#define ZM_TEST_VECTORS_H

#include "hex_text.h"
#include "zemro.h"

#include <gtest/gtest.h>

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

}  // namespace zmtest

#endif  // ZM_TEST_VECTORS_H
