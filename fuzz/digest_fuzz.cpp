// The digest interface under arbitrary sequences of Reset, Input, FinalBits
// and Result, on each of the five algorithms (through USHA or the engine
// functions themselves) and on HMAC. Each call's result code is compared
// with a model of the documented record states (fresh, absorbing, computed,
// corrupted, and the bit counter's end, reached by presetting the counter),
// and every digest of a byte-aligned message with OpenSSL's.
//
// Every compression path this CPU runs is also compared with the portable
// one over the whole input taken as blocks, and the digests of the input
// through each path, pinned in turn, with each other.
//
// Input: a subject byte (algorithm, HMAC or not, engine calls or USHA, a bad
// algorithm number), for HMAC a key, then operations until the input ends.
#include "digest/sha_private.h"
#include "fuzz_support.h"
#include "zemro.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

namespace {

using u128 = unsigned __int128;
using Bytes = std::vector<uint8_t>;

const EVP_MD *md_of(int alg) {
    switch (alg) {
        case SHA1: return EVP_sha1();
        case SHA224: return EVP_sha224();
        case SHA256: return EVP_sha256();
        case SHA384: return EVP_sha384();
        default: return EVP_sha512();
    }
}

Bytes openssl_digest(int alg, const Bytes &message) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    FUZZ_CHECK(EVP_Digest(message.data(), message.size(), out.data(), &n, md_of(alg), nullptr) == 1,
               "OpenSSL digest");
    out.resize(n);
    return out;
}

Bytes openssl_hmac(int alg, const Bytes &key, const Bytes &message) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    static const uint8_t kNoKey = 0;
    FUZZ_CHECK(HMAC(md_of(alg), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
                    message.data(), message.size(), out.data(), &n) != nullptr,
               "OpenSSL HMAC");
    out.resize(n);
    return out;
}

int block_size(int alg) { return alg >= SHA1 && alg <= SHA256 ? 64 : 128; }
int hash_size(int alg) {
    const int sizes[] = {20, 28, 32, 48, 64};
    return alg >= 0 && alg < 5 ? sizes[alg] : 64;
}

// The record as the documented state table describes it.
struct Model {
    bool bad = false;  // USHA was given a number outside 0..4
    bool computed = false;
    int corrupted = 0;
    u128 bits = 0;
    u128 max_bits = 0;
    Bytes message;              // the bytes absorbed, while it is known
    bool exact = true;          // message is the whole message, byte-aligned
    bool outer = false;         // HMAC: the record now runs the outer hash
    std::optional<Bytes> last;  // the last digest written

    void reset(int alg, u128 start_bits) {
        const bool was_bad = bad;
        *this = Model{};
        bad = was_bad;
        max_bits = alg <= SHA256 ? (u128{1} << 64) - 1 : ~u128{0};
        bits = start_bits;
    }

    int input(const uint8_t *bytes, size_t n) {
        if (bad) return shaBadParam;
        if (n == 0) return shaSuccess;
        if (bytes == nullptr) return shaNull;
        if (computed) return corrupted = shaStateError;
        if (corrupted != 0) return corrupted;
        if (max_bits - bits < u128{n} * 8) {
            exact = false;
            return corrupted = shaInputTooLong;
        }
        bits += u128{n} * 8;
        message.insert(message.end(), bytes, bytes + n);
        return shaSuccess;
    }

    int final_bits(unsigned int count) {
        if (bad) return shaBadParam;
        if (count == 0) return shaSuccess;
        if (computed || count >= 8) return corrupted = shaStateError;
        if (corrupted != 0) return corrupted;
        exact = false;
        computed = true;
        if (max_bits - bits < count) return corrupted = shaInputTooLong;
        bits += count;
        return shaSuccess;
    }
};

// One record under test: USHA, the engine functions, or HMAC.
enum class Kind { usha, engine, hmac };

struct Subject {
    Kind kind = Kind::usha;
    int alg = SHA1;
    Bytes key;
    USHAContext usha{};
    HMACContext hmac_ctx{};
    Model model;
    bool usable = true;  // false after an hmacReset that failed part-way
};

SHAversion version(int alg) { return static_cast<SHAversion>(alg); }

int engine_input(Subject &s, const uint8_t *bytes, unsigned int n) {
    auto &c = s.usha.ctx;
    switch (s.alg) {
        case SHA1: return SHA1Input(&c.sha1Context, bytes, n);
        case SHA224: return SHA224Input(&c.sha224Context, bytes, n);
        case SHA256: return SHA256Input(&c.sha256Context, bytes, n);
        case SHA384: return SHA384Input(&c.sha384Context, bytes, n);
        default: return SHA512Input(&c.sha512Context, bytes, n);
    }
}
int engine_final_bits(Subject &s, uint8_t bits, unsigned int n) {
    auto &c = s.usha.ctx;
    switch (s.alg) {
        case SHA1: return SHA1FinalBits(&c.sha1Context, bits, n);
        case SHA224: return SHA224FinalBits(&c.sha224Context, bits, n);
        case SHA256: return SHA256FinalBits(&c.sha256Context, bits, n);
        case SHA384: return SHA384FinalBits(&c.sha384Context, bits, n);
        default: return SHA512FinalBits(&c.sha512Context, bits, n);
    }
}
int engine_result(Subject &s, uint8_t *digest) {
    auto &c = s.usha.ctx;
    switch (s.alg) {
        case SHA1: return SHA1Result(&c.sha1Context, digest);
        case SHA224: return SHA224Result(&c.sha224Context, digest);
        case SHA256: return SHA256Result(&c.sha256Context, digest);
        case SHA384: return SHA384Result(&c.sha384Context, digest);
        default: return SHA512Result(&c.sha512Context, digest);
    }
}
int engine_reset(Subject &s) {
    auto &c = s.usha.ctx;
    switch (s.alg) {
        case SHA1: return SHA1Reset(&c.sha1Context);
        case SHA224: return SHA224Reset(&c.sha224Context);
        case SHA256: return SHA256Reset(&c.sha256Context);
        case SHA384: return SHA384Reset(&c.sha384Context);
        default: return SHA512Reset(&c.sha512Context);
    }
}

// The key as HMAC pads it: hashed first when longer than a block.
Bytes hmac_pad(const Subject &s, uint8_t pad) {
    Bytes key = s.key;
    if (static_cast<int>(key.size()) > block_size(s.alg)) key = openssl_digest(s.alg, key);
    Bytes out(static_cast<size_t>(block_size(s.alg)), pad);
    for (size_t i = 0; i < key.size(); ++i) out[i] = key[i] ^ pad;
    return out;
}

void do_reset(Subject &s) {
    int got = 0;
    switch (s.kind) {
        case Kind::usha: got = USHAReset(&s.usha, version(s.alg)); break;
        case Kind::engine: got = engine_reset(s); break;
        case Kind::hmac:
            got = hmacReset(&s.hmac_ctx, version(s.alg), s.key.empty() ? nullptr : s.key.data(),
                            static_cast<int>(s.key.size()));
            break;
    }
    const bool valid = s.alg >= SHA1 && s.alg <= SHA512;
    s.model.bad = !valid;
    s.model.reset(s.alg, s.kind == Kind::hmac ? static_cast<u128>(block_size(s.alg)) * 8 : 0);
    if (s.kind == Kind::hmac) {
        FUZZ_CHECK(got == (valid ? 0 : 1), "hmacReset(%d) gave %d", s.alg, got);
        FUZZ_CHECK(
            s.hmac_ctx.hashSize == hash_size(s.alg) && s.hmac_ctx.blockSize == block_size(s.alg),
            "hmacReset sizes");
        // A failed reset leaves the hash as it was when the key had to be
        // hashed first; only a new reset makes the record usable again.
        s.usable = valid || static_cast<int>(s.key.size()) <= block_size(s.alg);
        return;
    }
    FUZZ_CHECK(got == (valid ? shaSuccess : shaBadParam), "Reset(%d) gave %d", s.alg, got);
}

// Presets the bit counter near its end (the record's fields are public).
void do_preset(Subject &s, uint32_t below_end) {
    if (s.kind == Kind::hmac || s.model.bad) return;
    const u128 bits = s.model.max_bits - below_end;
    if (s.alg == SHA1) {
        s.usha.ctx.sha1Context.Length_High = static_cast<uint32_t>(bits >> 32);
        s.usha.ctx.sha1Context.Length_Low = static_cast<uint32_t>(bits);
    } else if (s.alg <= SHA256) {
        s.usha.ctx.sha256Context.Length_High = static_cast<uint32_t>(bits >> 32);
        s.usha.ctx.sha256Context.Length_Low = static_cast<uint32_t>(bits);
    } else {
        s.usha.ctx.sha512Context.Length_High = static_cast<uint64_t>(bits >> 64);
        s.usha.ctx.sha512Context.Length_Low = static_cast<uint64_t>(bits);
    }
    s.model.bits = bits;
    s.model.exact = false;
}

void do_input(Subject &s, const uint8_t *bytes, size_t n) {
    if (!s.usable) return;
    int got = 0;
    switch (s.kind) {
        case Kind::usha: got = USHAInput(&s.usha, bytes, static_cast<unsigned int>(n)); break;
        case Kind::engine: got = engine_input(s, bytes, static_cast<unsigned int>(n)); break;
        case Kind::hmac: got = hmacInput(&s.hmac_ctx, bytes, static_cast<int>(n)); break;
    }
    const int expected = s.model.input(bytes, n);
    FUZZ_CHECK(got == expected, "Input of %zu bytes gave %d, expected %d", n, got, expected);
}

void do_final_bits(Subject &s, uint8_t bits, unsigned int count) {
    if (!s.usable) return;
    int got = 0;
    switch (s.kind) {
        case Kind::usha: got = USHAFinalBits(&s.usha, bits, count); break;
        case Kind::engine: got = engine_final_bits(s, bits, count); break;
        case Kind::hmac: got = hmacFinalBits(&s.hmac_ctx, bits, count); break;
    }
    const int expected = s.model.final_bits(count);
    FUZZ_CHECK(got == expected, "FinalBits(%u) gave %d, expected %d", count, got, expected);
}

void do_result(Subject &s) {
    if (!s.usable) return;
    Model &m = s.model;
    const size_t size = static_cast<size_t>(hash_size(s.alg));
    fuzz::Guarded digest(size, 0x6B);
    const Bytes before = digest.contents();
    int got = 0;
    switch (s.kind) {
        case Kind::usha: got = USHAResult(&s.usha, digest.data()); break;
        case Kind::engine: got = engine_result(s, digest.data()); break;
        case Kind::hmac: got = hmacResult(&s.hmac_ctx, digest.data()); break;
    }
    FUZZ_CHECK(digest.intact(), "Result wrote beyond %zu bytes", size);

    if (m.bad || m.corrupted != 0) {
        const int expected = s.kind == Kind::hmac ? shaNull : m.bad ? shaBadParam : m.corrupted;
        FUZZ_CHECK(got == expected && digest.contents() == before,
                   "Result of a failed record gave %d (expected %d) or wrote", got, expected);
        return;
    }
    FUZZ_CHECK(got == shaSuccess, "Result gave %d", got);
    const Bytes out = digest.contents();
    std::optional<Bytes> expected;
    if (s.kind != Kind::hmac) {
        // The same digest on every Result until Reset.
        if (m.last)
            expected = m.last;
        else if (m.exact)
            expected = openssl_digest(s.alg, m.message);
    } else if (m.outer) {
        // A second hmacResult hashes the outer pad and the first result.
        Bytes outer = hmac_pad(s, 0x5c);
        outer.insert(outer.end(), m.last->begin(), m.last->end());
        expected = openssl_digest(s.alg, outer);
    } else if (m.exact) {
        expected = openssl_hmac(s.alg, s.key, m.message);
    }
    if (expected)
        FUZZ_CHECK(out == *expected, "digest %s, expected %s", fuzz::hex(out).c_str(),
                   fuzz::hex(*expected).c_str());
    m.computed = true;
    if (s.kind == Kind::hmac) {
        m.outer = true;  // the record now holds the finished outer hash
        m.exact = false;
    }
    m.last = out;
}

// hmac() in one call, the text also serving as the digest buffer.
void do_one_shot(const Subject &s, const Bytes &text) {
    if (s.alg < SHA1 || s.alg > SHA512) return;
    const size_t size = static_cast<size_t>(hash_size(s.alg));
    const Bytes expected = openssl_hmac(s.alg, s.key, text);
    fuzz::Guarded digest(size);
    const uint8_t *key = s.key.empty() ? nullptr : s.key.data();
    FUZZ_CHECK(hmac(version(s.alg), text.data(), static_cast<int>(text.size()), key,
                    static_cast<int>(s.key.size()), digest.data()) == shaSuccess &&
                   digest.intact() && digest.contents() == expected,
               "hmac() one-shot");
    fuzz::Guarded shared(std::max(size, text.size()), 0);
    if (!text.empty()) std::memcpy(shared.data(), text.data(), text.size());
    FUZZ_CHECK(hmac(version(s.alg), shared.data(), static_cast<int>(text.size()), key,
                    static_cast<int>(s.key.size()), shared.data()) == shaSuccess &&
                   shared.intact() && std::equal(expected.begin(), expected.end(), shared.data()),
               "hmac() with text and digest in one buffer");
}

// Zero counts succeed before anything is looked at, even on a null record;
// otherwise a null record or pointer is shaNull.
void check_null_records() {
    const uint8_t byte = 0;
    uint8_t digest[64];
    FUZZ_CHECK(
        SHA1Input(nullptr, nullptr, 0) == shaSuccess &&
            SHA256FinalBits(nullptr, 0, 0) == shaSuccess &&
            SHA512Input(nullptr, &byte, 1) == shaNull &&
            SHA224FinalBits(nullptr, 0, 3) == shaNull && SHA384Result(nullptr, digest) == shaNull &&
            SHA1Reset(nullptr) == shaNull && USHAReset(nullptr, SHA1) == shaNull &&
            USHAInput(nullptr, &byte, 1) == shaNull && USHAResult(nullptr, digest) == shaNull &&
            hmacReset(nullptr, SHA1, nullptr, 0) == shaNull &&
            hmacInput(nullptr, &byte, 1) == shaNull && hmacResult(nullptr, digest) == shaNull,
        "null records");
}

// The input as whole blocks through each path, from a chaining value taken
// from its first bytes, against the portable path.
template <class Word>
void compare_compressions(zm::dispatch::Choice<void (*)(Word *, const uint8_t *, size_t)> &choice,
                          size_t words, size_t block, const uint8_t *data, size_t size) {
    const auto table = choice.table();
    const auto &portable = table.back();
    Word start[8] = {};
    std::memcpy(start, data, std::min(size, words * sizeof(Word)));
    Word want[8];
    std::memcpy(want, start, sizeof want);
    portable.fn(want, data, size / block);
    for (const auto &impl : table) {
        if (!impl.usable() || &impl == &portable) continue;
        Word got[8];
        std::memcpy(got, start, sizeof got);
        impl.fn(got, data, size / block);
        FUZZ_CHECK(std::equal(want, want + words, got), "%s differs from portable over %zu blocks",
                   impl.name, size / block);
    }
}

// The input's digest by every algorithm with each path pinned in all three
// registries: the same bytes whichever path ran.
void compare_pinned_digests(const uint8_t *data, size_t size) {
    std::vector<const char *> names;
    for (const auto &impl : zm::sha::sha1_choice().table()) names.push_back(impl.name);
    for (const auto &impl : zm::sha::sha512_choice().table()) names.push_back(impl.name);
    Bytes first[5];
    for (const char *name : names) {
        zm::sha::sha1_choice().select(name);
        zm::sha::sha256_choice().select(name);
        zm::sha::sha512_choice().select(name);
        for (int alg = SHA1; alg <= SHA512; ++alg) {
            USHAContext c;
            Bytes md(64);
            USHAReset(&c, version(alg));
            USHAInput(&c, data, static_cast<unsigned int>(size));
            USHAResult(&c, md.data());
            if (first[alg].empty())
                first[alg] = md;
            else
                FUZZ_CHECK(md == first[alg], "digest %d with path %s differs", alg, name);
        }
    }
    zm::sha::sha1_choice().select(nullptr);
    zm::sha::sha256_choice().select(nullptr);
    zm::sha::sha512_choice().select(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    compare_compressions(zm::sha::sha1_choice(), 5, 64, data, size);
    compare_compressions(zm::sha::sha256_choice(), 8, 64, data, size);
    compare_compressions(zm::sha::sha512_choice(), 8, 128, data, size);
    compare_pinned_digests(data, size);

    fuzz::Input in(data, size);
    const uint8_t pick = in.u8();
    Subject s;
    s.kind = pick % 3 == 0 ? Kind::hmac : pick % 3 == 1 ? Kind::usha : Kind::engine;
    s.alg = (pick >> 2) % 6;
    if (s.alg == 5) s.alg = (pick & 0x80) != 0 ? -1 : (s.kind == Kind::hmac ? 7 : 5);
    if (s.kind == Kind::engine && s.alg > SHA512) s.kind = Kind::usha;
    if (s.kind == Kind::engine && s.alg < 0) s.kind = Kind::usha;
    if (s.kind == Kind::hmac) s.key = in.bytes(in.u8());

    FUZZ_CHECK(USHABlockSize(version(s.alg)) == block_size(s.alg) &&
                   USHAHashSize(version(s.alg)) == hash_size(s.alg) &&
                   USHAHashSizeBits(version(s.alg)) == 8 * hash_size(s.alg),
               "sizes of %d", s.alg);
    do_reset(s);

    for (int ops = 0; in.left() > 0 && ops < 64; ++ops) {
        const uint8_t op = in.u8();
        switch (op % 8) {
            case 0: do_reset(s); break;
            case 1:
            case 2: {
                Bytes bytes;
                if ((op & 0x80) != 0) {
                    // A long message from a short input: a seeded pattern.
                    const size_t n = in.u16() % 5000;
                    uint32_t x = in.u8() + 1u;
                    for (size_t i = 0; i < n; ++i)
                        bytes.push_back(static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16));
                } else {
                    bytes = in.bytes(in.u8() % 130);
                }
                const bool null_pointer = (op & 0x40) != 0 && (op & 0x20) != 0;
                do_input(s, null_pointer ? nullptr : bytes.data(), bytes.size());
                break;
            }
            case 3: {
                const uint8_t bits = in.u8();
                do_final_bits(s, bits, in.u8() % 10);
                break;
            }
            case 4: do_result(s); break;
            case 5: do_preset(s, in.u16() * 8u + (op >> 5)); break;
            case 6: do_one_shot(s, in.bytes(in.u8())); break;
            default: check_null_records(); break;
        }
    }
    return 0;
}
