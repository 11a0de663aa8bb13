// AES-128 against FIPS-197 and AESAVS, and the token codec against
// reference token texts, through every AES implementation this CPU runs.
#include "codec/aes_impl.h"
#include "test_vectors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace zmtest;

namespace {

using Block = std::array<uint8_t, 16>;

// A text that does not decode to 16 bytes fails the test but does not stop it, so the copy is
// bounded: a short text leaves zeros at the end and a long one is cut.
Block block_of(const std::string &hex_text) {
    Bytes b = unhex(hex_text);
    Block out{};
    EXPECT_EQ(b.size(), 16u);
    std::memcpy(out.data(), b.data(), std::min<size_t>(b.size(), 16));
    return out;
}

std::string hex(const Block &b) { return zmtest::hex(b.data(), b.size()); }

// Runs when the parameterised tests are registered, before any of them starts. A path this CPU
// cannot run gets no test at all, so its absence does not show as a failure.
std::vector<std::string> usable_paths() {
    std::vector<std::string> names;
    for (const auto &impl : zm::aes::encrypt_choice().table())
        if (impl.usable()) names.emplace_back(impl.name);
    return names;
}

// Finds a path's function without changing the selection, so two paths can be called side by side
// in one test.
template <class Fn>
Fn path_fn(zm::dispatch::Choice<Fn> &choice, const std::string &name) {
    for (const auto &impl : choice.table())
        if (name == impl.name) return impl.fn;
    // ASSERT macros need a function returning void, so an unknown name is recorded as a failure
    // and the last entry is returned to give the caller something to call.
    ADD_FAILURE() << "no path " << name;
    return choice.table().back().fn;
}

// Each test runs once per path, with the public functions pinned to it.
class AesPath : public ::testing::TestWithParam<std::string> {
protected:
    // The two directions are separate choices and both must be pinned. If either refuses the name,
    // the fatal assertion keeps the test body from running on some other path and passing under
    // the wrong name.
    void SetUp() override {
        ASSERT_TRUE(zm::aes::encrypt_choice().select(GetParam().c_str()));
        ASSERT_TRUE(zm::aes::decrypt_choice().select(GetParam().c_str()));
    }
    // The choices outlive the fixture, so the pin is dropped here. GoogleTest also runs this after
    // a SetUp that failed halfway.
    void TearDown() override {
        zm::aes::encrypt_choice().select(nullptr);
        zm::aes::decrypt_choice().select(nullptr);
    }
};

// The path's name becomes part of the test's name, so it must be unique and hold only characters
// GoogleTest accepts there, such as letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, AesPath, ::testing::ValuesIn(usable_paths()),
                         [](const auto &info) { return info.param; });

TEST(AesRegistry, BothDirectionsListTheSamePathsWithThePortableOneLast) {
    const auto enc = zm::aes::encrypt_choice().table();
    const auto dec = zm::aes::decrypt_choice().table();
    // Fatal, because the loop below indexes both tables by the size of the first.
    ASSERT_EQ(enc.size(), dec.size());
    for (size_t i = 0; i < enc.size(); ++i) EXPECT_STREQ(enc[i].name, dec[i].name);
    // The last entry is the fallback of path_fn and the reference of the random comparison, so it
    // has to run on any CPU.
    EXPECT_TRUE(enc.back().usable());
    EXPECT_FALSE(zm::aes::encrypt_choice().select("no such path"));
}

TEST_P(AesPath, Fips197AndAesavsKnownAnswers) {
    for (const Row &r : read_vectors("aes_kat.txt")) {
        SCOPED_TRACE(where("aes_kat.txt", r));
        const Block key = block_of(r.f[0]);
        // The calls get the copy k; key stays untouched for the comparison at the end.
        Block k = key, b = block_of(r.f[1]);
        zemro_aes_encrypt(b.data(), k.data());
        EXPECT_EQ(hex(b), r.f[2]);
        // Works in place on the ciphertext just made, so this is the round trip as well as the
        // known answer.
        zemro_aes_decrypt(b.data(), k.data());
        EXPECT_EQ(hex(b), r.f[1]);
        EXPECT_EQ(k, key);  // the key is only read
    }
}

// AESAVS Monte Carlo: 1000 chained operations under one key per line.
TEST_P(AesPath, AesavsMonteCarlo) {
    for (const Row &r : read_vectors("aes_mct.txt")) {
        SCOPED_TRACE(where("aes_mct.txt", r));
        const Block key = block_of(r.f[1]);
        Block b = block_of(r.f[2]);
        // "E" picks encryption; any other letter in the first field picks decryption.
        auto step = r.f[0] == "E" ? zemro_aes_encrypt : zemro_aes_decrypt;
        // Each result is the next input, so an error in one operation carries through to the final
        // block.
        for (int i = 0; i < 1000; ++i) step(b.data(), key.data());
        EXPECT_EQ(hex(b), r.f[3]);
    }
}

TEST_P(AesPath, TokenGenerateAndParseReferenceTexts) {
    for (const Row &r : read_vectors("extra_token.txt")) {
        SCOPED_TRACE(where("extra_token.txt", r));
        const Block key = block_of(r.f[0]), plain = block_of(r.f[1]);
        Block b = plain;
        char text[40];
        // With a known fill, a write beyond the terminator changes text[33]; without it that byte
        // would have no defined value to compare.
        std::memset(text, 'X', sizeof text);
        zemro_generate(b.data(), key.data(), text);
        EXPECT_EQ(std::string(text), r.f[2]);  // 32 letters and the NUL
        EXPECT_EQ(text[33], 'X');              // nothing past the 33rd byte
        Block enciphered = plain;
        zemro_aes_encrypt(enciphered.data(), key.data());
        EXPECT_EQ(b, enciphered);  // the block stays enciphered

        Block parsed;
        // A byte the parse failed to write would stay 0xEE and show in the comparison.
        parsed.fill(0xEE);
        zemro_parse(r.f[2].c_str(), key.data(), parsed.data());
        EXPECT_EQ(hex(parsed), r.f[1]);
    }
}

TEST_P(AesPath, TokenGeneratingTwiceEnciphersTwice) {
    const Block key = block_of("000102030405060708090a0b0c0d0e0f");
    Block b = block_of("00112233445566778899aabbccddeeff");
    char first[33], second[33];
    // The block is enciphered in place, so the second call starts from the first one's ciphertext:
    // first spells E(P), second spells E(E(P)).
    zemro_generate(b.data(), key.data(), first);
    zemro_generate(b.data(), key.data(), second);
    char expected[33];
    zemro_modhex_encode(expected, b.data(), 16);
    EXPECT_STREQ(second, expected);
    EXPECT_STRNE(first, second);

    Block back;
    // The parse takes off one layer of encryption and the decryption after it takes off the other.
    zemro_parse(second, key.data(), back.data());
    zemro_aes_decrypt(back.data(), key.data());
    EXPECT_EQ(hex(back), "00112233445566778899aabbccddeeff");
}

// Parsing decodes exactly 16 bytes whatever the text: short texts are
// zero-filled, long ones cut, odd ones right-aligned.
TEST_P(AesPath, TokenParseTakesSixteenBytesFromAnyText) {
    const Block key = block_of("2b7e151628aed2a6abf7158809cf4f3c");
    // The parse deciphers what it decodes, so the expected value is given as the decoded bytes and
    // sent through the same decryption.
    auto deciphered = [&](const char *hex_text) {
        Block b = block_of(hex_text);
        zemro_aes_decrypt(b.data(), key.data());
        return hex(b);
    };
    auto parsed = [&](const char *text) {
        Block b;
        b.fill(0xEE);
        zemro_parse(text, key.data(), b.data());
        return hex(b);
    };
    const std::string zeros(32, '0');
    EXPECT_EQ(parsed(""), deciphered(zeros.c_str()));
    // cb = 0x01, 32 letters then 8 more that are ignored
    EXPECT_EQ(parsed("cbcbcbcbcbcbcbcbcbcbcbcbcbcbcbcbvvvvvvvv"),
              deciphered("01010101010101010101010101010101"));
    // In modhex b is 1, c is 0 and d is 2. Three digits lack a leading one, so "bcd" reads as 0102
    // and fills the first two bytes, with zeros after them.
    EXPECT_EQ(parsed("bcd"), deciphered("01020000000000000000000000000000"));
    EXPECT_EQ(parsed("b"), deciphered("01000000000000000000000000000000"));
}

// Every path against the portable one over random keys and blocks, a fresh
// key for each block as the interface demands.
TEST_P(AesPath, AgreesWithThePortablePathOnRandomBlocks) {
    const auto &portable_enc = zm::aes::encrypt_choice().table().back().fn;
    const auto &portable_dec = zm::aes::decrypt_choice().table().back().fn;
    const auto enc = path_fn(zm::aes::encrypt_choice(), GetParam());
    const auto dec = path_fn(zm::aes::decrypt_choice(), GetParam());
    // A fixed seed gives the same cases on each run, so the case number in a failure message is
    // enough to find it again.
    std::mt19937_64 rng(20261217);
    for (int i = 0; i < 4000; ++i) {
        Block key, plain;
        for (auto &b : key) b = static_cast<uint8_t>(rng());
        for (auto &b : plain) b = static_cast<uint8_t>(rng());
        const Block key_copy = key;
        Block ours = plain, theirs = plain;
        enc(ours.data(), key.data());
        portable_enc(theirs.data(), key.data());
        ASSERT_EQ(hex(ours), hex(theirs)) << "encrypt, case " << i;
        dec(ours.data(), key.data());
        ASSERT_EQ(hex(ours), hex(plain)) << "round trip, case " << i;
        // Both blocks start again from the random plaintext, so decryption is also compared on
        // input that no encryption here produced.
        ours = plain;
        theirs = plain;
        dec(ours.data(), key.data());
        portable_dec(theirs.data(), key.data());
        ASSERT_EQ(hex(ours), hex(theirs)) << "decrypt, case " << i;
        ASSERT_EQ(key, key_copy);
    }
}

}  // namespace
