// Hex and modhex text and the CRC-16.
#include "zemro.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The index of a character in its alphabet string is the value of its nibble, so in kModhex 'c' is
// 0 and 'v' is 15. Tests take their expected text and values from these two strings, or from
// literals, and not from the library, so an error shared by the library's encoder and decoder
// still shows.
constexpr char kHex[] = "0123456789abcdef";
constexpr char kModhex[] = "cbdefghijklnrtuv";

// The plain forms the library's arithmetic ones must agree with.
uint16_t crc16_bitwise(const uint8_t *p, size_t n) {
    // The register starts at all ones and takes each byte in at its low end, lowest bit first,
    // which is why the polynomial is in its reflected form, 0x8408. The result is returned without
    // a final inversion, so no input at all gives 0xFFFF.
    uint32_t r = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int b = 0; b < 8; ++b) r = (r & 1) ? (r >> 1) ^ 0x8408 : r >> 1;
    }
    return static_cast<uint16_t>(r);
}

int position(const char *alphabet, unsigned char c) {  // -1: not in it
    const char *at = std::strchr(alphabet, c);
    // strchr also finds the terminating NUL, which would make 0 look like a character at index 16,
    // so c is checked as well.
    return c != 0 && at != nullptr ? static_cast<int>(at - alphabet) : -1;
}

// Returns the guard bytes with the decoded ones, so that one comparison covers both the value and
// any write past size. A caller that changes fill changes the guards it gets back too.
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
    // A fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    for (size_t length = 0; length < 200; ++length) {
        std::vector<uint8_t> data(length + 2);
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(rng());
        const uint16_t crc = zemro_crc16(data.data(), length);
        // The CRC goes behind the data low byte first, matching the end of the register that takes
        // bytes in. Complemented, it leaves a constant that does not depend on the data.
        data[length] = static_cast<uint8_t>(~crc & 0xFF);
        data[length + 1] = static_cast<uint8_t>(~crc >> 8);
        EXPECT_EQ(zemro_crc16(data.data(), data.size()), ZM_CRC_OK_RESIDUE) << length;
        // Uncomplemented, the low byte cancels the register's low half, eight shifts move the high
        // half down, and the second byte cancels that, leaving 0 whatever the data was.
        data[length] = static_cast<uint8_t>(crc & 0xFF);
        data[length + 1] = static_cast<uint8_t>(crc >> 8);
        EXPECT_EQ(zemro_crc16(data.data(), data.size()), 0x0000) << length;
    }
}

TEST(Crc16, MatchesTheBitwiseLoop) {
    // Every two-byte input runs every byte through every register state
    // reachable after one byte; random lengths do the rest.
    for (unsigned v = 0; v < 0x10000; ++v) {
        const uint8_t two[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        // ASSERT stops at the first mismatch, where EXPECT could print up to 65536 of them.
        ASSERT_EQ(zemro_crc16(two, 2), crc16_bitwise(two, 2)) << v;
    }
    std::mt19937 rng(3);
    std::vector<uint8_t> data(300);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    for (size_t n = 0; n <= data.size(); ++n)
        EXPECT_EQ(zemro_crc16(data.data(), n), crc16_bitwise(data.data(), n)) << n;
}

TEST(Encode, BothAlphabets) {
    const uint8_t bytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    char text[16];
    std::fill(std::begin(text), std::end(text), 'X');
    zemro_hex_encode(text, bytes, sizeof bytes);
    // Five bytes make ten characters and a NUL. The explicit length of 11 keeps the NUL in the
    // comparison, on both sides.
    EXPECT_EQ(std::string(text, 11), std::string("00017f80ff\0", 11));
    zemro_modhex_encode(text, bytes, sizeof bytes);
    EXPECT_EQ(std::string(text, 11), std::string("cccbivjcvv\0", 11));
    zemro_hex_encode(text, bytes, 0);
    EXPECT_EQ(text[0], '\0');
    // This 'c' is left from the modhex text encoded just before, so the order of these calls
    // matters.
    EXPECT_EQ(text[1], 'c');  // nothing beyond the NUL
}

struct DecodeCase {
    bool modhex;
    const char *text;
    // Counts destination bytes, not characters: at most twice as many characters are used, and
    // bytes the text doesn't reach become 0. "abc" with size 3 reads as "0abc" and gives 0A BC 00.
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
    // Only the first three bytes are compared, since the guards hold the differing fills. A
    // decoder that merged nibbles into the old contents would give different results here.
    EXPECT_EQ(std::vector<uint8_t>(over_zeros.begin(), over_zeros.begin() + 3),
              std::vector<uint8_t>(over_ones.begin(), over_ones.begin() + 3));
}

TEST(Predicates, Table) {
    struct {
        const char *text;
        // The expected results are exactly 1 or 0, not just nonzero. Empty text belongs to both
        // alphabets, and "cbx" to neither because of its x alone, as c and b are in both.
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

// Every byte value and every character against the alphabet strings, in
// both alphabets and both directions.
TEST(Codec, EveryValueAgainstTheAlphabets) {
    struct Way {
        const char *alphabet;
        void (*encode)(char *, const uint8_t *, size_t);
        void (*decode)(uint8_t *, const char *, size_t);
        int (*in_alphabet)(const char *);
    };
    const Way ways[] = {{kHex, zemro_hex_encode, zemro_hex_decode, zemro_hex_p},
                        {kModhex, zemro_modhex_encode, zemro_modhex_decode, zemro_modhex_p}};
    for (const Way &w : ways) {
        std::array<uint8_t, 256> bytes;
        std::string expected;
        for (unsigned b = 0; b < 256; ++b) {
            bytes[b] = static_cast<uint8_t>(b);
            expected += w.alphabet[b >> 4];
            expected += w.alphabet[b & 0x0F];
        }
        // Room for 512 characters and the NUL. The whole buffer is compared below, so the
        // terminator is checked too.
        std::vector<char> text(2 * bytes.size() + 1, 'X');
        w.encode(text.data(), bytes.data(), bytes.size());
        EXPECT_EQ(std::string(text.data(), text.size()), expected + '\0') << w.alphabet;

        // Starts at 1 because a 0 would end the text instead of being a character in it.
        for (unsigned c = 1; c < 256; ++c) {
            const int at = position(w.alphabet, static_cast<unsigned char>(c));
            const uint8_t value = static_cast<uint8_t>(at < 0 ? 0 : at);
            // The character as the high nibble, then as the low one.
            const char pairs[2][3] = {{static_cast<char>(c), w.alphabet[5], '\0'},
                                      {w.alphabet[5], static_cast<char>(c), '\0'}};
            // The neighbour is always the digit of value 5, so a wrong shift or swapped nibbles
            // show: for hex 'c', value 12, the two orders give 0xC5 and 0x5C. A foreign character
            // counts as 0 and leaves the 5 intact.
            EXPECT_EQ(decoded(w.decode, pairs[0], 1), (std::vector<uint8_t>{
                          static_cast<uint8_t>(value << 4 | 5), 0xAA, 0xAA})) << w.alphabet << c;
            EXPECT_EQ(decoded(w.decode, pairs[1], 1), (std::vector<uint8_t>{
                          static_cast<uint8_t>(0x50 | value), 0xAA, 0xAA})) << w.alphabet << c;
            // The other character of the pair is in the alphabet, so the answer depends on c
            // alone.
            EXPECT_EQ(w.in_alphabet(pairs[0]), at >= 0 ? 1 : 0) << w.alphabet << c;
        }
    }
}

TEST(Decode, RoundTripsEncode) {
    std::mt19937 rng(11);
    // Starts at 0 so that the empty input, whose text is just the NUL, makes the trip as well.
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
