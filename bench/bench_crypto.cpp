// Usage: zm_crypto_bench [samples [seconds-per-sample [filter]]]
//
// Speed of the library's codec and digest functions next to OpenSSL's
// libcrypto (and CRC-16 next to a bit-at-a-time loop), measured in one
// process with the two sides interleaved sample by sample, so that clock
// changes and neighbours hit both alike. Every implementation the library
// holds for this CPU (each entry of the AES and SHA registries that can run
// here) is pinned in turn and measured through the public functions. Prints
// the median time per operation and the ratio library/reference (below 1:
// the library is faster); a filter keeps the cases whose name or path has it.
//
// OpenSSL picks its code paths from the CPU; OPENSSL_ia32cap overrides it:
//   OPENSSL_ia32cap="~0x200000200000000:~0x60020000000"  no AES-NI, no SHA
//   OPENSSL_ia32cap="0:0"                                 plain scalar code
// A target is stated against one of these set-ups, and reported as met or
// missed only in a run under it: the hardware paths against OpenSSL's
// default paths (unset), the portable SHA against its scalar code (0:0).
// AES is also compared with the table-based low-level calls, which the
// flags do not change, and CRC-16 with the loop below. A full report takes
// two runs: one with OPENSSL_ia32cap unset and one with "0:0".
#include "zemro.h"
#include "bench_crypto_openssl.h"
#include "codec/aes_impl.h"
#include "digest/sha_private.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Run = std::function<void(size_t count)>;

inline void keep(const void *p) { asm volatile("" : : "r"(p) : "memory"); }

// Which OpenSSL set-up a target is stated against.
enum class Against { any, scalar /* OPENSSL_ia32cap=0:0 */, default_paths /* unset */ };

struct Target {
    double ratio = 0;  // the ratio to stay within; 0: none
    Against against = Against::any;
};

// One implementation in a registry, pinned for the cases measured with it.
struct Path {
    std::string name;  // "" for a case without registry
    bool portable = false;  // the last entry, which every CPU runs
    std::function<bool(const char *)> select;  // nullptr: back to the automatic choice
};

struct Case {
    std::string name;
    Path path;
    Run ours, theirs;
    const char *reference;
    Target target;
};

struct Tally {
    int met = 0, missed = 0, elsewhere = 0;
};

const char *ia32cap() { return std::getenv("OPENSSL_ia32cap"); }

bool target_applies(Against a) {
    const char *cap = ia32cap();
    switch (a) {
    case Against::scalar: return cap != nullptr && std::strcmp(cap, "0:0") == 0;
    case Against::default_paths: return cap == nullptr;
    default: return true;
    }
}

template <class Fn>
std::vector<Path> paths_of(zm::dispatch::Choice<Fn> &choice) {
    std::vector<Path> out;
    const auto table = choice.table();
    for (size_t i = 0; i < table.size(); ++i) {
        if (!table[i].usable()) continue;
        out.push_back({table[i].name, i + 1 == table.size(),
                       [&choice](const char *name) { return choice.select(name); }});
    }
    return out;
}

double seconds(const Run &run, size_t count) {
    auto start = Clock::now();
    run(count);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Calibrates a count that takes the library about `sample` seconds, then
// takes `samples` timings of each side, alternating which goes first.
void measure(const Case &c, int samples, double sample, Tally &tally) {
    if (c.path.select && !c.path.select(c.path.name.c_str())) {
        std::fprintf(stderr, "cannot pin %s\n", c.path.name.c_str());
        std::exit(1);
    }
    size_t count = 1;
    while (seconds(c.ours, count) < sample / 4 && count < (size_t{1} << 40)) count *= 2;
    count = std::max<size_t>(1, static_cast<size_t>(
        static_cast<double>(count) * sample / std::max(seconds(c.ours, count), 1e-9)));
    c.theirs(count);  // warm up the other side too

    std::vector<double> ours, theirs;
    for (int s = 0; s < samples; ++s) {
        if (s % 2 == 0) {
            ours.push_back(seconds(c.ours, count));
            theirs.push_back(seconds(c.theirs, count));
        } else {
            theirs.push_back(seconds(c.theirs, count));
            ours.push_back(seconds(c.ours, count));
        }
    }
    if (c.path.select) c.path.select(nullptr);
    const double o = median(ours) / static_cast<double>(count) * 1e9;
    const double t = median(theirs) / static_cast<double>(count) * 1e9;
    const double ratio = o / t;
    std::printf("%-30s %-10s %12.1f %12.1f %7.3f  %-24s", c.name.c_str(), c.path.name.c_str(), o,
                t, ratio, c.reference);
    if (c.target.ratio > 0 && target_applies(c.target.against)) {
        const bool met = ratio <= c.target.ratio;
        std::printf(" <= %.2f %s", c.target.ratio, met ? "met" : "MISSED");
        ++(met ? tally.met : tally.missed);
    } else if (c.target.ratio > 0) {
        std::printf(" (<= %.2f against %s)", c.target.ratio,
                    c.target.against == Against::scalar ? "OPENSSL_ia32cap=0:0"
                                                        : "unset OPENSSL_ia32cap");
        ++tally.elsewhere;
    }
    std::printf("\n");
    std::fflush(stdout);
}

// CRC-16 as the textbook loop, a bit at a time: the yardstick for the
// library's.
uint16_t crc16_bitwise(const uint8_t *p, size_t n) {
    uint16_t r = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int b = 0; b < 8; ++b) r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0x8408) : r >> 1;
    }
    return r;
}

template <class Ctx>
Run our_sha(int (*reset)(Ctx *), int (*input)(Ctx *, const uint8_t *, unsigned),
            int (*result)(Ctx *, uint8_t *), const uint8_t *msg, size_t len, uint8_t *md) {
    return [=](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            Ctx c;
            reset(&c);
            input(&c, msg, static_cast<unsigned>(len));
            result(&c, md);
            keep(md);
        }
    };
}

uint8_t big[1 << 20], small[64], md[64], out[20], block[16];
const uint8_t key20[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                           0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
// The fresh keys the AES rows take in turn (see bench_crypto_openssl.h).
const std::array<uint8_t, 16 * ossl::kAesKeys> aes_keys = [] {
    std::array<uint8_t, 16 * ossl::kAesKeys> keys{};
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint8_t>(i * 167 + 13);
    return keys;
}();
const uint8_t salt[4] = {'s', 'a', 'l', 't'};
const zm_prf_desc prf = {20, zm_hmac_sha1};

Run fresh_key_aes(void (*op)(uint8_t *, const uint8_t *)) {
    return [op](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            op(block, aes_keys.data() + 16 * (i % ossl::kAesKeys));
            keep(block);
        }
    };
}

// The targets: the hardware paths against OpenSSL's default paths, the
// portable ones (SHA against OpenSSL's scalar code, AES against its table
// code) where a target is set for them.
Target hw(const Path &p, double ratio) {
    return p.portable ? Target{} : Target{ratio, Against::default_paths};
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Path &p : paths_of(zm::sha::sha1_choice())) {
        all.push_back(
            {"SHA-1 1 MiB", p, our_sha(SHA1Reset, SHA1Input, SHA1Result, big, sizeof big, md),
             [](size_t n) { ossl::sha1(big, sizeof big, md, n); }, "SHA1_Init/Update/Final",
             p.portable ? Target{1.2, Against::scalar} : hw(p, 1.05)});
        all.push_back({"SHA-1 64 B", p, our_sha(SHA1Reset, SHA1Input, SHA1Result, small, 64, md),
                       [](size_t n) { ossl::sha1(small, 64, md, n); }, "SHA1_Init/Update/Final",
                       Target{}});
        all.push_back({"SHA-1 64 B", p, our_sha(SHA1Reset, SHA1Input, SHA1Result, small, 64, md),
                       [](size_t n) { ossl::evp_sha1(small, 64, md, n); }, "EVP_Digest",
                       hw(p, 0.8)});
        all.push_back({"HMAC-SHA1 64 B, key each call", p,
                       [](size_t n) {
                           for (size_t i = 0; i < n; ++i) {
                               zm_hmac_sha1(key20, 20, small, 64, md, 20);
                               keep(md);
                           }
                       },
                       [](size_t n) { ossl::hmac_sha1(key20, 20, small, 64, md, n); },
                       "HMAC_CTX (Init_ex)", hw(p, 0.7)});
        all.push_back({"PBKDF2-HMAC-SHA1 4096 it.", p,
                       [](size_t n) {
                           for (size_t i = 0; i < n; ++i) {
                               zm_pbkdf2("password", salt, 4, 4096, out, 20, &prf);
                               keep(out);
                           }
                       },
                       [](size_t n) { ossl::pbkdf2_sha1("password", salt, 4, 4096, out, 20, n); },
                       "PKCS5_PBKDF2_HMAC", hw(p, 0.5)});
    }
    for (const Path &p : paths_of(zm::sha::sha256_choice())) {
        all.push_back({"SHA-256 1 MiB", p,
                       our_sha(SHA256Reset, SHA256Input, SHA256Result, big, sizeof big, md),
                       [](size_t n) { ossl::sha256(big, sizeof big, md, n); }, "SHA256_*",
                       p.portable ? Target{1.2, Against::scalar} : hw(p, 1.05)});
        all.push_back({"SHA-256 64 B", p,
                       our_sha(SHA256Reset, SHA256Input, SHA256Result, small, 64, md),
                       [](size_t n) { ossl::sha256(small, 64, md, n); }, "SHA256_*", Target{}});
        all.push_back(
            {"SHA-256 64 B", p, our_sha(SHA256Reset, SHA256Input, SHA256Result, small, 64, md),
             [](size_t n) { ossl::evp_sha256(small, 64, md, n); }, "EVP_Digest", hw(p, 0.8)});
    }
    for (const Path &p : paths_of(zm::sha::sha512_choice())) {
        all.push_back({"SHA-512 1 MiB", p,
                       our_sha(SHA512Reset, SHA512Input, SHA512Result, big, sizeof big, md),
                       [](size_t n) { ossl::sha512(big, sizeof big, md, n); }, "SHA512_*",
                       p.portable ? Target{1.2, Against::scalar} : hw(p, 1.2)});
        all.push_back({"SHA-512 64 B", p,
                       our_sha(SHA512Reset, SHA512Input, SHA512Result, small, 64, md),
                       [](size_t n) { ossl::sha512(small, 64, md, n); }, "SHA512_*", Target{}});
    }
    struct Direction {
        const char *name;
        zm::dispatch::Choice<zm::aes::block_fn> &choice;
        void (*ours)(uint8_t *, const uint8_t *);
        void (*table_code)(uint8_t *, const uint8_t *, size_t);
        void (*evp)(uint8_t *, const uint8_t *, size_t);
        const char *table_name;
    };
    const Direction directions[] = {
        {"AES-128 encrypt, fresh key", zm::aes::encrypt_choice(), zemro_aes_encrypt,
         ossl::aes_encrypt, ossl::evp_aes_encrypt, "AES_set_enc_key+enc"},
        {"AES-128 decrypt, fresh key", zm::aes::decrypt_choice(), zemro_aes_decrypt,
         ossl::aes_decrypt, ossl::evp_aes_decrypt, "AES_set_dec_key+dec"},
    };
    for (const Direction &d : directions) {
        for (const Path &p : paths_of(d.choice)) {
            all.push_back({d.name, p, fresh_key_aes(d.ours),
                           [f = d.evp](size_t n) { f(block, aes_keys.data(), n); },
                           "EVP re-key+update", hw(p, 0.15)});
            all.push_back({d.name, p, fresh_key_aes(d.ours),
                           [f = d.table_code](size_t n) { f(block, aes_keys.data(), n); },
                           d.table_name, p.portable ? Target{3.5, Against::any} : Target{}});
        }
    }
    for (size_t len : {size_t{64}, sizeof big}) {
        all.push_back({len == 64 ? "CRC-16 64 B" : "CRC-16 1 MiB", Path{},
                       [len](size_t n) {
                           for (size_t i = 0; i < n; ++i) {
                               volatile uint16_t r = zemro_crc16(big, len);
                               (void)r;
                           }
                       },
                       [len](size_t n) {
                           for (size_t i = 0; i < n; ++i) {
                               keep(big);
                               volatile uint16_t r = crc16_bitwise(big, len);
                               (void)r;
                           }
                       },
                       "bit-at-a-time loop", len == 64 ? Target{0.4, Against::any} : Target{}});
    }
    return all;
}

}  // namespace

int main(int argc, char **argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 15;
    const double sample = argc > 2 ? std::atof(argv[2]) : 0.02;
    const std::string only = argc > 3 ? argv[3] : "";
    const char *cap = ia32cap();
    std::printf("OPENSSL_ia32cap=%s  samples=%d  sample=%.3fs\n", cap ? cap : "(unset)",
                samples, sample);
    ossl::setup();
    for (size_t i = 0; i < sizeof big; ++i) big[i] = static_cast<uint8_t>(i * 131 + 7);
    std::memcpy(small, big, sizeof small);

    std::printf("%-30s %-10s %12s %12s %7s  %-24s %s\n", "case", "path", "library ns", "ref ns",
                "ratio", "reference", "target");
    Tally tally;
    for (const Case &c : cases())
        if (c.name.find(only) != std::string::npos || c.path.name.find(only) != std::string::npos)
            measure(c, samples, sample, tally);
    std::printf("targets: %d met, %d missed, %d stated against the other OpenSSL set-up\n",
                tally.met, tally.missed, tally.elsewhere);
    ossl::teardown();
    return 0;
}
