// Hex and modhex text and the CRC-16.
#include "zemro.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> decoded(void (*decode)(uint8_t *, const char *, size_t), const char *text,
                             size_t size, uint8_t fill = 0xAA) {
    std::vector<uint8_t> out(size + 2, fill);  // two guard bytes behind
    decode(out.data(), text, size);
    return out;
}

TEST(Crc16, KnownValues) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const std::array<uint8_t, 64> zeros = {};
    EXPECT_EQ(zemro_crc16(nullptr, 0), 0xFFFF);
    EXPECT_EQ(zemro_crc16(digits, sizeof digits), 0x6F91);
    EXPECT_EQ(zemro_crc16(zeros.data(), zeros.size()), 0x5B6B);
}

TEST(Crc16, ResiduesHoldForAnyData) {
    std::mt19937 rng(7);
    for (size_t length = 0; length < 200; ++length) {
        std::vector<uint8_t> data(length + 2);
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(rng());
        const uint16_t crc = zemro_crc16(data.data(), length);
        data[length] = static_cast<uint8_t>(~crc & 0xFF);
        data[length + 1] = static_cast<uint8_t>(~crc >> 8);
        EXPECT_EQ(zemro_crc16(data.data(), data.size()), ZM_CRC_OK_RESIDUE) << length;
        data[length] = static_cast<uint8_t>(crc & 0xFF);
        data[length + 1] = static_cast<uint8_t>(crc >> 8);
        EXPECT_EQ(zemro_crc16(data.data(), data.size()), 0x0000) << length;
    }
}

TEST(Encode, BothAlphabets) {
    const uint8_t bytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    char text[16];
    std::fill(std::begin(text), std::end(text), 'X');
    zemro_hex_encode(text, bytes, sizeof bytes);
    EXPECT_EQ(std::string(text, 11), std::string("00017f80ff\0", 11));
    zemro_modhex_encode(text, bytes, sizeof bytes);
    EXPECT_EQ(std::string(text, 11), std::string("cccbivjcvv\0", 11));
    zemro_hex_encode(text, bytes, 0);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'c');  // nothing beyond the NUL
}

struct DecodeCase {
    bool modhex;
    const char *text;
    size_t size;
    std::vector<uint8_t> expected;  // size bytes, then the untouched guards
};

TEST(Decode, Table) {
    const DecodeCase cases[] = {
        {true, "cbdefghijklnrtuv", 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAA, 0xAA}},
        {false, "0a1B", 4, {0x0A, 0x10, 0x00, 0x00, 0xAA, 0xAA}},  // upper case counts as 0
        {false, "abc", 3, {0x0A, 0xBC, 0x00, 0xAA, 0xAA}},         // odd length right-aligns
        {false, "0123456789", 2, {0x01, 0x23, 0xAA, 0xAA}},        // cut at the size
        {false, "", 3, {0x00, 0x00, 0x00, 0xAA, 0xAA}},
        {false, "zz9g", 2, {0x00, 0x90, 0xAA, 0xAA}},
        {false, "ff", 0, {0xAA, 0xAA}},                            // size 0 writes nothing
        {false, "\x80\xff", 1, {0x00, 0xAA, 0xAA}},                // high bytes are foreign
        {true, "vvv", 2, {0x0F, 0xFF, 0xAA, 0xAA}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decoded(c.modhex ? zemro_modhex_decode : zemro_hex_decode, c.text, c.size),
                  c.expected)
            << c.text;
    }
}

TEST(Decode, IgnoresWhatTheDestinationHeld) {
    auto over_zeros = decoded(zemro_hex_decode, "abc", 3, 0x00);
    auto over_ones = decoded(zemro_hex_decode, "abc", 3, 0xFF);
    EXPECT_EQ(std::vector<uint8_t>(over_zeros.begin(), over_zeros.begin() + 3),
              std::vector<uint8_t>(over_ones.begin(), over_ones.begin() + 3));
}

TEST(Predicates, Table) {
    struct {
        const char *text;
        int hex, modhex;
    } cases[] = {
        {"", 1, 1},          {"0123456789abcdef", 1, 0}, {"cbdefghijklnrtuv", 0, 1},
        {"abc", 1, 0},       {"rtu", 0, 1},              {"ABC", 0, 0},
        {"ab cd", 0, 0},     {"cb\xe9", 0, 0},           {"cbx", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zemro_hex_p(c.text), c.hex) << c.text;
        EXPECT_EQ(zemro_modhex_p(c.text), c.modhex) << c.text;
    }
}

TEST(Decode, RoundTripsEncode) {
    std::mt19937 rng(11);
    for (size_t n = 0; n < 40; ++n) {
        std::vector<uint8_t> bytes(n), back(n);
        for (auto &b : bytes) b = static_cast<uint8_t>(rng());
        std::vector<char> text(2 * n + 1);
        zemro_modhex_encode(text.data(), bytes.data(), n);
        EXPECT_EQ(zemro_modhex_p(text.data()), 1);
        zemro_modhex_decode(back.data(), text.data(), n);
        EXPECT_EQ(back, bytes);
        zemro_hex_encode(text.data(), bytes.data(), n);
        zemro_hex_decode(back.data(), text.data(), n);
        EXPECT_EQ(back, bytes);
    }
}

}  // namespace
