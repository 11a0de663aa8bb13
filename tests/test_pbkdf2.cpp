// HMAC-SHA1 as a pseudo-random function and PBKDF2 over such functions:
// published and reference vectors, the calls PBKDF2 makes, and the inputs
// it refuses.
#include "test_vectors.h"

#include <cstdlib>
#include <cstring>

using namespace zmtest;

namespace {

// Same results as zm_hmac_sha1 under another address, so zm_pbkdf2 runs
// its general path, calling it once per iteration.
int other_hmac_sha1(const uint8_t *key, size_t key_len, const uint8_t *in,
                    size_t in_len, uint8_t *out, size_t out_cap) {
    return zm_hmac_sha1(key, key_len, in, in_len, out, out_cap);
}

const zm_prf_desc kHmacSha1 = {20, zm_hmac_sha1};
const zm_prf_desc kOtherHmacSha1 = {20, other_hmac_sha1};

void run_pbkdf2_file(const std::string &file, const zm_prf_desc &prf) {
    for (const Row &r : read_vectors(file)) {
        SCOPED_TRACE(where(file, r));
        ASSERT_EQ(r.f.size(), 6u);
        const Bytes pass = unhex(r.f[1]), salt = unhex(r.f[2]);
        const std::string passphrase(pass.begin(), pass.end());
        const unsigned iterations = static_cast<unsigned>(std::stoul(r.f[3]));
        Bytes dk(std::stoul(r.f[4]) + 1, 0xEE);  // one guard byte
        ASSERT_EQ(zm_pbkdf2(passphrase.c_str(), salt.data(), salt.size(), iterations,
                            dk.data(), dk.size() - 1, &prf),
                  1);
        EXPECT_EQ(dk.back(), 0xEE);
        dk.pop_back();
        EXPECT_EQ(hex(dk), r.f[5]);
    }
}

// Every vector runs through every path of the SHA-1 table, which
// HMAC-SHA1 and PBKDF2 use.
class Pbkdf2Vectors : public ShaPathTest {};
INSTANTIATE_SHA_PATHS_OF(Pbkdf2Vectors, "sha1");

TEST_P(Pbkdf2Vectors, Rfc6070) {
    run_pbkdf2_file("pbkdf2_rfc.txt", kHmacSha1);
    run_pbkdf2_file("pbkdf2_rfc.txt", kOtherHmacSha1);
}

TEST_P(Pbkdf2Vectors, ReferenceLengths) {
    run_pbkdf2_file("extra_pbkdf2.txt", kHmacSha1);
    run_pbkdf2_file("extra_pbkdf2.txt", kOtherHmacSha1);
}

// 16,777,216 iterations: only when ZM_SLOW_TESTS is set.
TEST_P(Pbkdf2Vectors, Rfc6070SixteenMillionIterations) {
    if (std::getenv("ZM_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set ZM_SLOW_TESTS=1 to run";
    run_pbkdf2_file("pbkdf2_slow.txt", kHmacSha1);
}

// A pseudo-random function that records its calls and answers call n
// (from 1) with the bytes 16n, 16n+1, ... 16n+7, so every byte of the
// output can be predicted.
Bytes output_of(size_t n) {
    Bytes out(8);
    for (size_t k = 0; k < 8; ++k) out[k] = static_cast<uint8_t>(16 * n + k);
    return out;
}

struct Call {
    Bytes key, in;
    size_t out_cap;
};
std::vector<Call> calls;
int fail_on_call = 0;  // 0: never

int recording_prf(const uint8_t *key, size_t key_len, const uint8_t *in,
                  size_t in_len, uint8_t *out, size_t out_cap) {
    calls.push_back({Bytes(key, key + key_len), Bytes(in, in + in_len), out_cap});
    if (static_cast<int>(calls.size()) == fail_on_call) return 0;
    const Bytes answer = output_of(calls.size());
    std::memcpy(out, answer.data(), answer.size());
    return 1;
}

const zm_prf_desc kRecording = {8, recording_prf};

struct Pbkdf2Calls : ::testing::Test {
    void SetUp() override {
        calls.clear();
        fail_on_call = 0;
    }
};

TEST_F(Pbkdf2Calls, EachBlockChainsItsCalls) {
    const uint8_t salt[3] = {'s', 'l', 't'};
    uint8_t out[20];
    ASSERT_EQ(zm_pbkdf2("pw", salt, 3, 2, out, 17, &kRecording), 1);
    ASSERT_EQ(calls.size(), 6u);  // three blocks (8 + 8 + 1 bytes), two rounds each
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].key, (Bytes{'p', 'w'}));
        EXPECT_EQ(calls[i].out_cap, 256u);
        if (i % 2 == 0) {  // salt, then the block number, most significant byte first
            const uint8_t block = static_cast<uint8_t>(i / 2 + 1);
            EXPECT_EQ(calls[i].in, (Bytes{'s', 'l', 't', 0, 0, 0, block}));
        } else {  // the previous call's output
            EXPECT_EQ(calls[i].in, output_of(i));
        }
    }
    // Block b (from 0) is the XOR of calls 2b+1 and 2b+2; the last block
    // gives one byte.
    for (size_t i = 0; i < 17; ++i) {
        const size_t b = i / 8, k = i % 8;
        EXPECT_EQ(out[i], output_of(2 * b + 1)[k] ^ output_of(2 * b + 2)[k]) << i;
    }
}

TEST_F(Pbkdf2Calls, SaltOf252FillsTheWorkingBuffer) {
    const Bytes salt(252, 0x33);
    uint8_t out[8];
    ASSERT_EQ(zm_pbkdf2("", salt.data(), salt.size(), 1, out, 8, &kRecording), 1);
    ASSERT_EQ(calls.size(), 1u);
    Bytes expected = salt;
    expected.insert(expected.end(), {0, 0, 0, 1});
    EXPECT_EQ(calls[0].in, expected);
    EXPECT_TRUE(calls[0].key.empty());
}

TEST_F(Pbkdf2Calls, FailingFunctionStopsAtOnce) {
    fail_on_call = 2;
    uint8_t out[12];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(zm_pbkdf2("pw", nullptr, 0, 3, out, 12, &kRecording), 0);
    EXPECT_EQ(calls.size(), 2u);
    // Block 1 had taken the first call's output; none of it stays.
    EXPECT_EQ(hex(out, 12), "000000000000000000000000");
}

// Zero iterations derive nothing and fail, leaving no usable "key"; a
// zero length asks for nothing and succeeds.
TEST_F(Pbkdf2Calls, ZeroIterationsAndZeroLength) {
    uint8_t out[10];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(zm_pbkdf2("pw", nullptr, 0, 0, out, 9, &kRecording), 0);
    EXPECT_EQ(hex(out, 10), "000000000000000000ee");
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(zm_pbkdf2("pw", nullptr, 0, 5, out, 0, &kRecording), 1);
    EXPECT_EQ(hex(out, 10), "eeeeeeeeeeeeeeeeeeee");
    EXPECT_TRUE(calls.empty());
    // The HMAC-SHA1 shortcut keeps the same rules.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(zm_pbkdf2("pw", nullptr, 0, 0, out, 9, &kHmacSha1), 0);
    EXPECT_EQ(hex(out, 10), "000000000000000000ee");
}

// Inputs the 256-byte working buffer or the 32-bit block number cannot
// carry are refused before anything is written or called.
TEST_F(Pbkdf2Calls, RefusesWhatTheWorkingBufferCannotHold) {
    const Bytes salt(253, 1);
    uint8_t out[64];
    struct Case {
        const char *name;
        size_t out_size, salt_len, out_len;
    } cases[] = {
        {"salt of 253", 8, 253, 8},
        {"out_size 0", 0, 4, 8},
        {"out_size 257", 257, 4, 8},
        {"block number past 2^32-1", 8, 4, 0xFFFFFFFFull * 8 + 1},
        {"block number past 2^32-1, out_size 256", 256, 4, 0xFFFFFFFFull * 256 + 1},
        {"block number past 2^32-1, out_size 1", 1, 4, 0x100000000ull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const zm_prf_desc prf = {c.out_size, recording_prf};
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(zm_pbkdf2("pw", salt.data(), c.salt_len, 1, out, c.out_len, &prf), 0);
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_TRUE(calls.empty());
    }
    const zm_prf_desc no_function = {8, nullptr};
    EXPECT_EQ(zm_pbkdf2("pw", salt.data(), 4, 1, out, 8, &no_function), 0);
    EXPECT_EQ(zm_pbkdf2("pw", salt.data(), 4, 1, out, 8, nullptr), 0);
    EXPECT_EQ(out[0], 0xEE);
    // The largest output size is still accepted.
    const zm_prf_desc widest = {256, recording_prf};
    EXPECT_EQ(zm_pbkdf2("pw", salt.data(), 4, 1, out, 64, &widest), 1);
}

TEST(HmacSha1Prf, CapacityBelowTwentyWritesNothing) {
    const uint8_t key[3] = {'k', 'e', 'y'};
    uint8_t buf[24];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(zm_hmac_sha1(key, 3, key, 3, buf, 19), 0);
    EXPECT_EQ(hex(buf, 24), std::string(48, 'e'));
    EXPECT_EQ(zm_hmac_sha1(key, 3, key, 3, buf, 20), 1);
    EXPECT_EQ(hex(buf + 20, 4), "eeeeeeee");
    uint8_t md[USHAMaxHashSize];
    ASSERT_EQ(hmac(SHA1, key, 3, key, 3, md), 0);
    EXPECT_EQ(hex(buf, 20), hex(md, 20));
}

TEST(HmacSha1Prf, TextAndOutputInOneBuffer) {
    const uint8_t key[3] = {'k', 'e', 'y'};
    uint8_t buf[64], md[20];
    for (int i = 0; i < 64; ++i) buf[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(zm_hmac_sha1(key, 3, buf, 64, md, 20), 1);
    ASSERT_EQ(zm_hmac_sha1(key, 3, buf, 64, buf, 64), 1);
    EXPECT_EQ(hex(buf, 20), hex(md, 20));
}

}  // namespace
