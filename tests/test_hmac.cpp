// HMAC over the five hashes: published and reference vectors, and the
// interface's own rules (result codes, key handling, shared buffers, the
// hash's lifecycle seen through the HMAC record).
#include "test_vectors.h"

#include <cstring>

using namespace zmtest;

namespace {

int len(const Bytes &b) { return static_cast<int>(b.size()); }

// Checks a file of ALG KEY MSG EXTRA NBITS MAC lines through the one-shot
// call (whole bytes only) and the incremental calls; MAC may be a prefix of
// the full result.
void run_hmac_file(const std::string &file) {
    for (const Row &r : read_vectors(file)) {
        SCOPED_TRACE(where(file, r));
        ASSERT_EQ(r.f.size(), 6u);
        const SHAversion alg = alg_of(r.f[0]);
        if (!runs_pinned(alg)) continue;
        const Bytes key = unhex(r.f[1]), msg = unhex(r.f[2]), extra = unhex(r.f[3]);
        const unsigned nbits = static_cast<unsigned>(std::stoul(r.f[4]));
        const size_t n = r.f[5].size() / 2;

        uint8_t md[USHAMaxHashSize];
        if (nbits == 0) {
            ASSERT_EQ(hmac(alg, msg.data(), len(msg), key.data(), len(key), md), 0);
            EXPECT_EQ(hex(md, n), r.f[5]);
        }
        HMACContext c;
        ASSERT_EQ(hmacReset(&c, alg, key.data(), len(key)), 0);
        const int half = len(msg) / 2;
        ASSERT_EQ(hmacInput(&c, msg.data(), half), shaSuccess);
        ASSERT_EQ(hmacInput(&c, msg.data() + half, len(msg) - half), shaSuccess);
        ASSERT_EQ(hmacFinalBits(&c, extra.at(0), nbits), shaSuccess);
        ASSERT_EQ(hmacResult(&c, md), 0);
        EXPECT_EQ(hex(md, n), r.f[5]);
        // zm_hmac_sha1 takes a shorter way to the same MAC.
        if (alg == SHA1 && nbits == 0) {
            ASSERT_EQ(zm_hmac_sha1(key.data(), key.size(), msg.data(), msg.size(), md, 20), 1);
            EXPECT_EQ(hex(md, n), r.f[5]);
        }
    }
}

// Every vector runs through every compression path of its table.
class HmacVectors : public ShaPathTest {};
INSTANTIATE_SHA_PATHS(HmacVectors);

TEST_P(HmacVectors, Rfc2202AndRfc4231) { run_hmac_file("hmac_rfc.txt"); }
TEST_P(HmacVectors, ReferenceKeyAndMessageLengths) { run_hmac_file("extra_hmac.txt"); }

std::string mac(SHAversion alg, const Bytes &key, const Bytes &msg) {
    uint8_t md[USHAMaxHashSize];
    EXPECT_EQ(hmac(alg, msg.data(), len(msg), key.data(), len(key), md), 0);
    return hex(md, static_cast<size_t>(USHAHashSize(alg)));
}

Bytes digest(SHAversion alg, const Bytes &msg) {
    USHAContext c;
    USHAReset(&c, alg);
    USHAInput(&c, msg.data(), static_cast<unsigned>(msg.size()));
    Bytes md(static_cast<size_t>(USHAHashSize(alg)));
    USHAResult(&c, md.data());
    return md;
}

// A key up to the block size is used as it is; one byte more and it is
// replaced by its digest.
TEST(HmacKeys, LongerThanTheBlockIsHashedFirst) {
    const Bytes msg = {'m', 's', 'g'};
    for (SHAversion alg : {SHA1, SHA256, SHA384}) {
        SCOPED_TRACE(alg);
        const size_t block = static_cast<size_t>(USHABlockSize(alg));
        Bytes exact(block, 0x42), longer(block + 1, 0x42);
        EXPECT_EQ(mac(alg, longer, msg), mac(alg, digest(alg, longer), msg));
        EXPECT_NE(mac(alg, exact, msg), mac(alg, digest(alg, exact), msg));
    }
}

TEST(HmacKeys, NullKeyOnlyWithLengthZero) {
    const uint8_t text[] = "text";
    uint8_t md[USHAMaxHashSize], empty[USHAMaxHashSize];
    ASSERT_EQ(hmac(SHA1, text, 4, nullptr, 0, md), 0);
    ASSERT_EQ(hmac(SHA1, text, 4, text, 0, empty), 0);
    EXPECT_EQ(hex(md, 20), hex(empty, 20));
    EXPECT_EQ(hmac(SHA1, text, 4, nullptr, 10, md), 1);
    EXPECT_EQ(hmac(SHA1, text, 4, nullptr, 100, md), 1);  // would be hashed
    // A negative key length counts as an empty key.
    ASSERT_EQ(hmac(SHA1, text, 4, text, -5, md), 0);
    EXPECT_EQ(hex(md, 20), hex(empty, 20));
}

TEST(HmacBuffers, TextAndDigestInOneBuffer) {
    for (SHAversion alg : {SHA1, SHA224, SHA512}) {
        SCOPED_TRACE(alg);
        Bytes key(20, 0x0b), buf(200);
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7);
        const std::string expected = mac(alg, key, buf);
        ASSERT_EQ(hmac(alg, buf.data(), len(buf), key.data(), len(key), buf.data()), 0);
        EXPECT_EQ(hex(buf.data(), static_cast<size_t>(USHAHashSize(alg))), expected);
    }
}

TEST(HmacResultCodes, FailuresAreOne) {
    const uint8_t key[4] = {1, 2, 3, 4};
    uint8_t md[USHAMaxHashSize];
    HMACContext c;
    EXPECT_EQ(hmacReset(nullptr, SHA1, key, 4), 1);
    EXPECT_EQ(hmacInput(nullptr, key, 4), shaNull);
    EXPECT_EQ(hmacFinalBits(nullptr, 0, 1), shaNull);
    EXPECT_EQ(hmacResult(nullptr, md), 1);
    for (int n : {7, 5, -1}) {
        SCOPED_TRACE(n);
        const auto alg = static_cast<SHAversion>(n);
        EXPECT_EQ(hmacReset(&c, alg, key, 4), 1);  // 1, not shaBadParam
        EXPECT_EQ(c.whichSha, n);
        EXPECT_EQ(c.blockSize, 128);
        EXPECT_EQ(c.hashSize, 64);
        EXPECT_EQ(hmacInput(&c, key, 4), shaBadParam);  // passed through
        EXPECT_EQ(hmacResult(&c, md), 1);
        EXPECT_EQ(hmac(alg, key, 4, key, 4, md), 1);
        Bytes long_key(200, 1);
        EXPECT_EQ(hmacReset(&c, alg, long_key.data(), len(long_key)), 1);
    }
    ASSERT_EQ(hmacReset(&c, SHA256, key, 4), 0);
    EXPECT_EQ(hmacResult(&c, nullptr), 1);
    EXPECT_EQ(hmacInput(&c, key, -1), shaBadParam);
    EXPECT_EQ(hmac(SHA256, key, -1, key, 4, md), 1);
}

TEST(HmacLifecycle, InputAfterResultCorruptsTheHash) {
    const uint8_t key[3] = {'k', 'e', 'y'}, text[4] = {'t', 'e', 'x', 't'};
    uint8_t md[USHAMaxHashSize];
    HMACContext c;
    ASSERT_EQ(hmacReset(&c, SHA1, key, 3), 0);
    ASSERT_EQ(hmacInput(&c, text, 4), shaSuccess);
    ASSERT_EQ(hmacResult(&c, md), 0);
    EXPECT_EQ(hmacInput(&c, text, 4), shaStateError);
    EXPECT_EQ(hmacResult(&c, md), 1);
    EXPECT_EQ(hmacFinalBits(&c, 0x80, 1), shaStateError);

    ASSERT_EQ(hmacReset(&c, SHA1, key, 3), 0);
    ASSERT_EQ(hmacResult(&c, md), 0);
    EXPECT_EQ(hmacFinalBits(&c, 0x80, 1), shaStateError);
    EXPECT_EQ(hmacResult(&c, md), 1);
}

// A second hmacResult is not refused: it hashes the outer pad and the
// first MAC again, which is not the MAC.
TEST(HmacLifecycle, SecondResultIsTheOuterHashOverTheFirst) {
    const Bytes key = {'k', 'e', 'y'}, text = {'t', 'e', 'x', 't'};
    for (SHAversion alg : {SHA1, SHA384}) {
        SCOPED_TRACE(alg);
        const size_t n = static_cast<size_t>(USHAHashSize(alg));
        HMACContext c;
        ASSERT_EQ(hmacReset(&c, alg, key.data(), len(key)), 0);
        ASSERT_EQ(hmacInput(&c, text.data(), len(text)), shaSuccess);
        uint8_t first[USHAMaxHashSize], second[USHAMaxHashSize];
        ASSERT_EQ(hmacResult(&c, first), 0);
        ASSERT_EQ(hmacResult(&c, second), 0);
        EXPECT_EQ(hex(first, n), mac(alg, key, text));

        Bytes outer(static_cast<size_t>(USHABlockSize(alg)));
        for (size_t i = 0; i < outer.size(); ++i)
            outer[i] = (i < key.size() ? key[i] : 0) ^ 0x5c;
        outer.insert(outer.end(), first, first + n);
        EXPECT_EQ(hex(second, n), hex(digest(alg, outer)));
    }
}

}  // namespace
