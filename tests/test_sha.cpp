// The SHA engines and the unified interface: published and reference
// vectors, the record lifecycle, the result codes and the bit counter.
#include "test_vectors.h"

#include <algorithm>
#include <cstring>
#include <random>

using namespace zmtest;

namespace {

// Feeds MSG REPEAT times in pieces of at most `piece` bytes (0: whole),
// then the final bits, and returns the digest in hex.
std::string usha_digest(SHAversion alg, const Bytes &msg, long repeat,
                        uint8_t extra, unsigned nbits, size_t piece = 0) {
    USHAContext c;
    EXPECT_EQ(USHAReset(&c, alg), shaSuccess);
    for (long r = 0; r < repeat; ++r) {
        for (size_t at = 0; at < msg.size();) {
            size_t n = piece == 0 ? msg.size() - at : std::min(piece, msg.size() - at);
            EXPECT_EQ(USHAInput(&c, msg.data() + at, static_cast<unsigned>(n)), shaSuccess);
            at += n;
        }
    }
    EXPECT_EQ(USHAFinalBits(&c, extra, nbits), shaSuccess);
    uint8_t md[USHAMaxHashSize];
    EXPECT_EQ(USHAResult(&c, md), shaSuccess);
    return hex(md, static_cast<size_t>(USHAHashSize(alg)));
}

void run_sha_file(const std::string &file, size_t piece = 0) {
    for (const Row &r : read_vectors(file)) {
        SCOPED_TRACE(where(file, r));
        ASSERT_EQ(r.f.size(), 6u);
        if (!runs_pinned(alg_of(r.f[0]))) continue;
        Bytes extra = unhex(r.f[3]);
        EXPECT_EQ(usha_digest(alg_of(r.f[0]), unhex(r.f[2]), std::stol(r.f[1]),
                              extra.at(0), static_cast<unsigned>(std::stoul(r.f[4])), piece),
                  r.f[5]);
    }
}

// Every vector runs through every compression path of its table.
class ShaVectors : public ShaPathTest {};
INSTANTIATE_SHA_PATHS(ShaVectors);

TEST_P(ShaVectors, Rfc4634AndFips180Examples) { run_sha_file("sha_rfc.txt"); }
TEST_P(ShaVectors, ShavsByteOriented) { run_sha_file("sha_cavp_byte.txt"); }
TEST_P(ShaVectors, ShavsBitOriented) { run_sha_file("sha_cavp_bit.txt"); }

// Lengths around the block and padding boundaries, whole and cut into odd
// pieces, so whole blocks are hashed both from the record's buffer and
// straight from the caller's.
TEST_P(ShaVectors, ReferenceLengthsWholeAndInPieces) {
    for (size_t piece : {0, 1, 7, 63, 65, 129}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        run_sha_file("extra_sha.txt", piece);
    }
}

// SHAVS Monte Carlo: each line is 1000 chained steps from SEED, every step
// hashing the last three digests.
TEST_P(ShaVectors, ShavsMonteCarlo) {
    for (const Row &r : read_vectors("sha_monte.txt")) {
        SCOPED_TRACE(where("sha_monte.txt", r));
        SHAversion alg = alg_of(r.f[0]);
        const size_t n = static_cast<size_t>(USHAHashSize(alg));
        Bytes seed = unhex(r.f[1]);
        ASSERT_EQ(seed.size(), n);
        Bytes m[3] = {seed, seed, seed};
        for (int i = 0; i < 1000; ++i) {
            USHAContext c;
            USHAReset(&c, alg);
            for (const Bytes &b : m) USHAInput(&c, b.data(), static_cast<unsigned>(n));
            Bytes next(n);
            USHAResult(&c, next.data());
            m[0] = std::move(m[1]);
            m[1] = std::move(m[2]);
            m[2] = std::move(next);
        }
        EXPECT_EQ(hex(m[2]), r.f[2]);
    }
}

// Each path against the portable one on random chaining values and runs of
// zero to nine blocks, straight through the registries' tables.
template <class Word>
void compare_paths(const zm::dispatch::Choice<void (*)(Word *, const uint8_t *, size_t)> &choice,
                   size_t words, size_t block) {
    const auto table = choice.table();
    const auto portable = table.back();
    ASSERT_STREQ(portable.name, "portable");
    std::mt19937_64 rng(20261217);
    for (const auto &impl : table) {
        if (!impl.usable()) continue;
        SCOPED_TRACE(impl.name);
        for (int round = 0; round < 200; ++round) {
            const size_t count = rng() % 10;
            Bytes msg(count * block);
            for (auto &b : msg) b = static_cast<uint8_t>(rng());
            Word want[8], got[8];
            for (size_t i = 0; i < words; ++i) want[i] = got[i] = static_cast<Word>(rng());
            portable.fn(want, msg.data(), count);
            impl.fn(got, msg.data(), count);
            ASSERT_TRUE(std::equal(want, want + words, got)) << count << " blocks";
        }
    }
}

TEST(ShaPaths, EachPathMatchesThePortableOne) {
    compare_paths<uint32_t>(zm::sha::sha1_choice(), 5, 64);
    compare_paths<uint32_t>(zm::sha::sha256_choice(), 8, 64);
    compare_paths<uint64_t>(zm::sha::sha512_choice(), 8, 128);
}

// Left alone, each registry takes the first path this CPU runs; pinned, the
// one named; and a name it lacks is refused.
TEST(ShaPaths, AutomaticChoiceIsTheFirstUsable) {
    auto &c = zm::sha::sha256_choice();
    auto first = std::find_if(c.table().begin(), c.table().end(),
                              [](const auto &impl) { return impl.usable(); });
    ASSERT_NE(first, c.table().end());
    EXPECT_EQ(c.get(), first->fn);
    ASSERT_TRUE(c.select("portable"));
    EXPECT_EQ(c.get(), c.table().back().fn);
    EXPECT_FALSE(c.select("no such path"));
    c.select(nullptr);
    EXPECT_EQ(c.get(), first->fn);
}

// The named engine entry points, each against the same digest through the
// unified interface (which the vectors above checked).
template <class Ctx>
struct EngineApi {
    SHAversion alg;
    int (*reset)(Ctx *);
    int (*input)(Ctx *, const uint8_t *, unsigned);
    int (*final_bits)(Ctx *, uint8_t, unsigned);
    int (*result)(Ctx *, uint8_t *);
};

template <class Ctx>
void check_engine(const EngineApi<Ctx> &api) {
    SCOPED_TRACE(api.alg);
    const Bytes msg(150, 0x5a);
    Ctx c;
    ASSERT_EQ(api.reset(&c), shaSuccess);
    ASSERT_EQ(api.input(&c, msg.data(), 150), shaSuccess);
    ASSERT_EQ(api.final_bits(&c, 0xA0, 3), shaSuccess);
    uint8_t md[USHAMaxHashSize] = {};
    ASSERT_EQ(api.result(&c, md), shaSuccess);
    EXPECT_EQ(hex(md, static_cast<size_t>(USHAHashSize(api.alg))),
              usha_digest(api.alg, msg, 1, 0xA0, 3));
}

TEST(ShaEngines, NamedEntryPointsMatchUnified) {
    check_engine<SHA1Context>({SHA1, SHA1Reset, SHA1Input, SHA1FinalBits, SHA1Result});
    check_engine<SHA224Context>({SHA224, SHA224Reset, SHA224Input, SHA224FinalBits, SHA224Result});
    check_engine<SHA256Context>({SHA256, SHA256Reset, SHA256Input, SHA256FinalBits, SHA256Result});
    check_engine<SHA384Context>({SHA384, SHA384Reset, SHA384Input, SHA384FinalBits, SHA384Result});
    check_engine<SHA512Context>({SHA512, SHA512Reset, SHA512Input, SHA512FinalBits, SHA512Result});
}

constexpr SHAversion kAll[] = {SHA1, SHA224, SHA256, SHA384, SHA512};
const uint8_t kByte[1] = {0x61};

// The lifecycle table: what each operation does in each state.
TEST(ShaLifecycle, ComputedRecordRepeatsResultAndRefusesInput) {
    for (SHAversion alg : kAll) {
        SCOPED_TRACE(alg);
        const std::string abc = usha_digest(alg, Bytes{'a', 'b', 'c'}, 1, 0, 0);
        USHAContext c;
        USHAReset(&c, alg);
        USHAInput(&c, reinterpret_cast<const uint8_t *>("abc"), 3);
        uint8_t md1[USHAMaxHashSize], md2[USHAMaxHashSize];
        ASSERT_EQ(USHAResult(&c, md1), shaSuccess);
        ASSERT_EQ(USHAResult(&c, md2), shaSuccess);
        const size_t n = static_cast<size_t>(USHAHashSize(alg));
        EXPECT_EQ(hex(md1, n), abc);
        EXPECT_EQ(hex(md2, n), abc);

        // Input after Result poisons the record; Result then writes nothing.
        EXPECT_EQ(USHAInput(&c, kByte, 1), shaStateError);
        std::memset(md2, 0xEE, sizeof md2);
        EXPECT_EQ(USHAResult(&c, md2), shaStateError);
        EXPECT_EQ(hex(md2, 4), "eeeeeeee");
        EXPECT_EQ(USHAFinalBits(&c, 0x80, 1), shaStateError);

        // Only Reset leaves it.
        ASSERT_EQ(USHAReset(&c, alg), shaSuccess);
        USHAInput(&c, reinterpret_cast<const uint8_t *>("abc"), 3);
        ASSERT_EQ(USHAResult(&c, md1), shaSuccess);
        EXPECT_EQ(hex(md1, n), abc);
    }
}

TEST(ShaLifecycle, FinalBitsFinishesTheRecord) {
    for (SHAversion alg : kAll) {
        SCOPED_TRACE(alg);
        USHAContext c;
        USHAReset(&c, alg);
        ASSERT_EQ(USHAFinalBits(&c, 0x80, 1), shaSuccess);  // fresh: finishes
        EXPECT_EQ(USHAFinalBits(&c, 0x80, 1), shaStateError);
        uint8_t md[USHAMaxHashSize];
        EXPECT_EQ(USHAResult(&c, md), shaStateError);
    }
}

TEST(ShaLifecycle, EightOrMoreFinalBitsPoisonTheRecord) {
    for (unsigned bits : {8u, 9u, 1000u}) {
        USHAContext c;
        USHAReset(&c, SHA256);
        EXPECT_EQ(USHAFinalBits(&c, 0, bits), shaStateError);
        EXPECT_EQ(USHAInput(&c, kByte, 1), shaStateError);
        EXPECT_EQ(USHAFinalBits(&c, 0, 3), shaStateError);
        uint8_t md[USHAMaxHashSize];
        EXPECT_EQ(USHAResult(&c, md), shaStateError);
        // The zero-count shortcuts still answer success and change nothing.
        EXPECT_EQ(USHAInput(&c, kByte, 0), shaSuccess);
        EXPECT_EQ(USHAFinalBits(&c, 0, 0), shaSuccess);
        EXPECT_EQ(USHAResult(&c, md), shaStateError);
    }
}

TEST(ShaLifecycle, ZeroCountsChangeNothing) {
    USHAContext c;
    USHAReset(&c, SHA1);
    uint8_t md[USHAMaxHashSize];
    ASSERT_EQ(USHAResult(&c, md), shaSuccess);
    // On a computed record a zero count is not input: no state error.
    EXPECT_EQ(USHAInput(&c, kByte, 0), shaSuccess);
    EXPECT_EQ(USHAFinalBits(&c, 0, 0), shaSuccess);
    EXPECT_EQ(USHAResult(&c, md), shaSuccess);
    EXPECT_EQ(hex(md, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(ShaResultCodes, NullPointers) {
    uint8_t md[USHAMaxHashSize];
    // Zero counts come before the null checks.
    EXPECT_EQ(SHA1Input(nullptr, nullptr, 0), shaSuccess);
    EXPECT_EQ(SHA512FinalBits(nullptr, 0xFF, 0), shaSuccess);
    EXPECT_EQ(USHAInput(nullptr, nullptr, 0), shaNull);  // the record check is USHA's
    EXPECT_EQ(SHA1Reset(nullptr), shaNull);
    EXPECT_EQ(SHA256Input(nullptr, kByte, 1), shaNull);
    EXPECT_EQ(SHA384FinalBits(nullptr, 0, 1), shaNull);
    EXPECT_EQ(SHA224Result(nullptr, md), shaNull);
    EXPECT_EQ(USHAReset(nullptr, SHA1), shaNull);
    EXPECT_EQ(USHAFinalBits(nullptr, 0, 1), shaNull);
    EXPECT_EQ(USHAResult(nullptr, md), shaNull);

    SHA512Context c;
    SHA512Reset(&c);
    EXPECT_EQ(SHA512Input(&c, nullptr, 1), shaNull);
    EXPECT_EQ(SHA512Result(&c, nullptr), shaNull);
    // Neither poisoned the record.
    EXPECT_EQ(SHA512Input(&c, kByte, 1), shaSuccess);
    EXPECT_EQ(SHA512Result(&c, md), shaSuccess);
}

TEST(ShaResultCodes, BadAlgorithmNumbers) {
    for (int n : {5, -1, 7, 1000}) {
        SCOPED_TRACE(n);
        const auto alg = static_cast<SHAversion>(n);
        USHAContext c;
        EXPECT_EQ(USHAReset(&c, alg), shaBadParam);
        EXPECT_EQ(c.whichSha, n);
        EXPECT_EQ(USHAInput(&c, kByte, 1), shaBadParam);
        EXPECT_EQ(USHAFinalBits(&c, 0, 1), shaBadParam);
        uint8_t md[USHAMaxHashSize];
        EXPECT_EQ(USHAResult(&c, md), shaBadParam);
        EXPECT_EQ(USHABlockSize(alg), 128);
        EXPECT_EQ(USHAHashSize(alg), 64);
        EXPECT_EQ(USHAHashSizeBits(alg), 512);
    }
}

TEST(ShaResultCodes, Sizes) {
    const int block[] = {64, 64, 64, 128, 128}, size[] = {20, 28, 32, 48, 64};
    for (SHAversion alg : kAll) {
        EXPECT_EQ(USHABlockSize(alg), block[alg]);
        EXPECT_EQ(USHAHashSize(alg), size[alg]);
        EXPECT_EQ(USHAHashSizeBits(alg), 8 * size[alg]);
    }
}

// The bit counter: 64 bits for SHA-1/224/256, 128 for SHA-384/512, carried
// from the low half into the high half and poisoning the record when the
// high half overflows. Records are primed near the limits directly.
template <class Ctx>
Ctx primed(int (*reset)(Ctx *), decltype(Ctx::Length_Low) high,
           decltype(Ctx::Length_Low) low) {
    Ctx c;
    reset(&c);
    c.Length_High = high;
    c.Length_Low = low;
    return c;
}

TEST(ShaCounter, LowHalfCarriesIntoHighHalf) {
    auto c1 = primed<SHA1Context>(SHA1Reset, 0, 0xFFFFFFF8u);
    ASSERT_EQ(SHA1Input(&c1, kByte, 1), shaSuccess);
    EXPECT_EQ(c1.Length_High, 1u);
    EXPECT_EQ(c1.Length_Low, 0u);

    // A long input carries too, on the path that adds its length at once.
    auto c2 = primed<SHA256Context>(SHA256Reset, 7, 0xFFFFFF00u);
    const Bytes msg(1000);
    ASSERT_EQ(SHA256Input(&c2, msg.data(), 1000), shaSuccess);
    EXPECT_EQ(c2.Length_High, 8u);
    EXPECT_EQ(c2.Length_Low, 8000u - 0x100u);

    auto c5 = primed<SHA512Context>(SHA512Reset, 3, ~uint64_t{0} - 7);
    ASSERT_EQ(SHA512FinalBits(&c5, 0, 0), shaSuccess);
    ASSERT_EQ(SHA512Input(&c5, msg.data(), 2), shaSuccess);
    EXPECT_EQ(c5.Length_High, 4u);
    EXPECT_EQ(c5.Length_Low, 8u);
}

TEST(ShaCounter, OverflowPoisonsTheRecord) {
    uint8_t md[USHAMaxHashSize];
    const Bytes msg(300);
    // Room for exactly 100 more bytes: 100 fit, the 101st overflows.
    auto c1 = primed<SHA1Context>(SHA1Reset, 0xFFFFFFFFu, 0xFFFFFFFFu - 800);
    EXPECT_EQ(SHA1Input(&c1, msg.data(), 100), shaSuccess);
    EXPECT_EQ(SHA1Input(&c1, msg.data(), 1), shaInputTooLong);
    EXPECT_EQ(SHA1Input(&c1, msg.data(), 1), shaInputTooLong);
    EXPECT_EQ(SHA1Result(&c1, md), shaInputTooLong);

    // One call that crosses the limit fails as a whole.
    auto c2 = primed<SHA224Context>(SHA224Reset, 0xFFFFFFFFu, 0xFFFFFFFFu - 800);
    EXPECT_EQ(SHA224Input(&c2, msg.data(), 300), shaInputTooLong);
    EXPECT_EQ(SHA224Result(&c2, md), shaInputTooLong);

    auto c3 = primed<SHA384Context>(SHA384Reset, ~uint64_t{0}, ~uint64_t{0} - 800);
    EXPECT_EQ(SHA384Input(&c3, msg.data(), 100), shaSuccess);
    EXPECT_EQ(SHA384Input(&c3, msg.data(), 200), shaInputTooLong);
    EXPECT_EQ(SHA384FinalBits(&c3, 0, 1), shaInputTooLong);
    EXPECT_EQ(SHA384Result(&c3, md), shaInputTooLong);

    // Final bits count too: 3 bits fit, 4 do not.
    auto c4 = primed<SHA512Context>(SHA512Reset, ~uint64_t{0}, ~uint64_t{0} - 3);
    auto c5 = c4;
    EXPECT_EQ(SHA512FinalBits(&c4, 0, 3), shaSuccess);
    EXPECT_EQ(SHA512Result(&c4, md), shaSuccess);
    EXPECT_EQ(SHA512FinalBits(&c5, 0, 4), shaInputTooLong);
    EXPECT_EQ(SHA512Result(&c5, md), shaInputTooLong);

    // A high half short of its limit carries without complaint.
    auto c6 = primed<SHA1Context>(SHA1Reset, 0xFFFFFFFEu, 0xFFFFFFFFu);
    EXPECT_EQ(SHA1FinalBits(&c6, 0, 1), shaSuccess);
}

}  // namespace
