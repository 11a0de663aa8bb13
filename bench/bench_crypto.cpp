// Usage: zm_crypto_bench [samples [seconds-per-sample [name-filter]]]
//
// Speed of the library's codec and digest functions next to OpenSSL's
// libcrypto (and CRC-16 next to a plain bytewise loop), measured in one
// process with the two sides interleaved sample by sample, so that clock
// changes and neighbours hit both alike. Prints median time per operation
// and the ratio library/reference (below 1: the library is faster).
//
// OpenSSL picks its code paths from the CPU; OPENSSL_ia32cap overrides it:
//   OPENSSL_ia32cap="~0x200000200000000:~0x60020000000"  no AES-NI, no SHA
//   OPENSSL_ia32cap="0:0"                                 plain scalar code
// The digests over 1 MiB are held to OpenSSL's scalar code, HMAC and PBKDF2
// to its default paths, AES to its table-based low-level calls (which the
// CPU flags do not change) and CRC-16 to the loop below.
#include "zemro.h"
#include "bench_crypto_openssl.h"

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

struct Case {
    std::string name;
    Run ours, theirs;
    const char *reference;
    double target;  // the ratio to stay within; 0: none
    Against against;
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
void measure(const Case &c, int samples, double sample) {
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
    const double o = median(ours) / static_cast<double>(count) * 1e9;
    const double t = median(theirs) / static_cast<double>(count) * 1e9;
    const double ratio = o / t;
    std::printf("%-34s %12.1f %12.1f %7.3f  %-22s", c.name.c_str(), o, t, ratio, c.reference);
    if (c.target > 0 && target_applies(c.against))
        std::printf(" <= %.2f %s", c.target, ratio <= c.target ? "met" : "MISSED");
    else if (c.target > 0)
        std::printf(" (target set against %s)",
                    c.against == Against::scalar ? "OPENSSL_ia32cap=0:0" : "unset OPENSSL_ia32cap");
    std::printf("\n");
    std::fflush(stdout);
}

// CRC-16 as the textbook loop, the yardstick for the library's.
uint16_t crc16_bytewise(const uint8_t *p, size_t n) {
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

}  // namespace

int main(int argc, char **argv) {
    const int samples = argc > 1 ? std::atoi(argv[1]) : 15;
    const double sample = argc > 2 ? std::atof(argv[2]) : 0.02;
    const std::string only = argc > 3 ? argv[3] : "";  // run cases whose name has this
    const char *cap = ia32cap();
    std::printf("OPENSSL_ia32cap=%s  samples=%d  sample=%.3fs\n", cap ? cap : "(unset)",
                samples, sample);
    ossl::setup();

    static uint8_t big[1 << 20], small[64], md[64], out[20];
    for (size_t i = 0; i < sizeof big; ++i) big[i] = static_cast<uint8_t>(i * 131 + 7);
    std::memcpy(small, big, sizeof small);
    static const uint8_t key20[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                      0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                      0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
    static uint8_t aes_key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                  0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    static uint8_t block[16];
    static const uint8_t salt[4] = {'s', 'a', 'l', 't'};
    static const zm_prf_desc prf = {20, zm_hmac_sha1};

    auto fresh_key_aes = [](void (*op)(uint8_t *, const uint8_t *)) -> Run {
        return [op](size_t count) {
            uint8_t k[16];
            std::memcpy(k, aes_key, 16);
            for (size_t i = 0; i < count; ++i) {
                k[0] = static_cast<uint8_t>(i);
                op(block, k);
                keep(block);
            }
        };
    };

    const std::vector<Case> cases = {
        {"SHA-1 1 MiB", our_sha(SHA1Reset, SHA1Input, SHA1Result, big, sizeof big, md),
         [&](size_t n) { ossl::sha1(big, sizeof big, md, n); }, "SHA1_Init/Update/Final", 1.2, Against::scalar},
        {"SHA-256 1 MiB", our_sha(SHA256Reset, SHA256Input, SHA256Result, big, sizeof big, md),
         [&](size_t n) { ossl::sha256(big, sizeof big, md, n); }, "SHA256_*", 1.2, Against::scalar},
        {"SHA-512 1 MiB", our_sha(SHA512Reset, SHA512Input, SHA512Result, big, sizeof big, md),
         [&](size_t n) { ossl::sha512(big, sizeof big, md, n); }, "SHA512_*", 1.2, Against::scalar},
        {"SHA-1 64 B", our_sha(SHA1Reset, SHA1Input, SHA1Result, small, 64, md),
         [&](size_t n) { ossl::sha1(small, 64, md, n); }, "SHA1_Init/Update/Final", 0, Against::any},
        {"SHA-256 64 B", our_sha(SHA256Reset, SHA256Input, SHA256Result, small, 64, md),
         [&](size_t n) { ossl::sha256(small, 64, md, n); }, "SHA256_*", 0, Against::any},
        {"SHA-512 64 B", our_sha(SHA512Reset, SHA512Input, SHA512Result, small, 64, md),
         [&](size_t n) { ossl::sha512(small, 64, md, n); }, "SHA512_*", 0, Against::any},
        {"HMAC-SHA1 64 B, key each call",
         [&](size_t n) {
             for (size_t i = 0; i < n; ++i) {
                 zm_hmac_sha1(key20, 20, small, 64, md, 20);
                 keep(md);
             }
         },
         [&](size_t n) { ossl::hmac_sha1(key20, 20, small, 64, md, n); }, "HMAC_CTX (Init_ex)", 1.3,
         Against::default_paths},
        {"PBKDF2-HMAC-SHA1 4096 it.",
         [&](size_t n) {
             for (size_t i = 0; i < n; ++i) {
                 zm_pbkdf2("password", salt, 4, 4096, out, 20, &prf);
                 keep(out);
             }
         },
         [&](size_t n) { ossl::pbkdf2_sha1("password", salt, 4, 4096, out, 20, n); },
         "PKCS5_PBKDF2_HMAC", 1.3, Against::default_paths},
        {"AES-128 encrypt, fresh key", fresh_key_aes(zemro_aes_encrypt),
         [&](size_t n) { ossl::aes_encrypt(block, aes_key, n); }, "AES_set_enc_key+enc", 2.0,
         Against::any},
        {"AES-128 decrypt, fresh key", fresh_key_aes(zemro_aes_decrypt),
         [&](size_t n) { ossl::aes_decrypt(block, aes_key, n); }, "AES_set_dec_key+dec", 2.0,
         Against::any},
        {"AES-128 encrypt, fresh key", fresh_key_aes(zemro_aes_encrypt),
         [&](size_t n) { ossl::evp_aes_encrypt(block, aes_key, n); }, "EVP re-key+update", 0, Against::any},
        {"AES-128 decrypt, fresh key", fresh_key_aes(zemro_aes_decrypt),
         [&](size_t n) { ossl::evp_aes_decrypt(block, aes_key, n); }, "EVP re-key+update", 0, Against::any},
        {"CRC-16 64 B",
         [&](size_t n) {
             for (size_t i = 0; i < n; ++i) {
                 volatile uint16_t r = zemro_crc16(small, 64);
                 (void)r;
             }
         },
         [&](size_t n) {
             for (size_t i = 0; i < n; ++i) {
                 keep(small);
                 volatile uint16_t r = crc16_bytewise(small, 64);
                 (void)r;
             }
         },
         "bytewise loop", 1.0 / 0.9, Against::any},
        {"CRC-16 1 MiB",
         [&](size_t n) {
             for (size_t i = 0; i < n; ++i) {
                 volatile uint16_t r = zemro_crc16(big, sizeof big);
                 (void)r;
             }
         },
         [&](size_t n) {
             for (size_t i = 0; i < n; ++i) {
                 keep(big);
                 volatile uint16_t r = crc16_bytewise(big, sizeof big);
                 (void)r;
             }
         },
         "bytewise loop", 1.0 / 0.9, Against::any},
    };

    std::printf("%-34s %12s %12s %7s  %-22s %s\n", "case", "library ns", "ref ns", "ratio",
                "reference", "target");
    for (const Case &c : cases)
        if (c.name.find(only) != std::string::npos) measure(c, samples, sample);
    ossl::teardown();
    return 0;
}
