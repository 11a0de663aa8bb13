// PBKDF2 and zm_hmac_sha1 over arbitrary lengths and limits. zm_hmac_sha1
// and PBKDF2-HMAC-SHA1 are compared with OpenSSL; PBKDF2 over a function of
// this file (any output size, failing on a chosen call) with the textbook
// definition written out here. Inputs beyond the working buffer must be
// refused with nothing written and no call of the function.
//
// Both run once more with each SHA-1 compression path pinned, and must give
// the same bytes on every path.
//
// Input: a mode byte, then the mode's lengths and bytes.
#include "digest/sha_private.h"
#include "fuzz_support.h"
#include "zemro.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------
// A pseudo-random function of any output size: SHA-256 of the key and
// input, repeated with a counter to out_size bytes. It checks what
// zm_pbkdf2 promises to hand it, and fails on a chosen call.

struct Prf {
    size_t out_size = 20;
    unsigned long calls = 0;
    unsigned long fail_at = 0;  // 0: never
    const char *passphrase = nullptr;
    bool checking = false;  // called by zm_pbkdf2, not by the reference
};
Prf prf;

int test_prf(const uint8_t *key, size_t key_len, const uint8_t *in, size_t in_len, uint8_t *out,
             size_t out_cap) {
    ++prf.calls;
    if (prf.checking) {
        FUZZ_CHECK(key == reinterpret_cast<const uint8_t *>(prf.passphrase) &&
                       key_len == std::strlen(prf.passphrase),
                   "the function's key is not the passphrase");
        FUZZ_CHECK(out_cap == 256 && in_len <= 256 && in_len >= 1, "input %zu bytes, room %zu",
                   in_len, out_cap);
    }
    if (prf.calls == prf.fail_at) return 0;
    // The whole input is read before any output is written.
    Bytes both(key, key + key_len);
    both.insert(both.end(), in, in + in_len);
    uint8_t digest[32];
    FUZZ_CHECK(EVP_Digest(both.data(), both.size(), digest, nullptr, EVP_sha256(), nullptr) == 1,
               "OpenSSL SHA-256");
    for (size_t i = 0; i < prf.out_size; ++i)
        out[i] = static_cast<uint8_t>(digest[i % sizeof digest] ^ (i / sizeof digest));
    return 1;
}

// HMAC-SHA1 by OpenSSL, cut to the record's output size.
int openssl_hmac_sha1(const uint8_t *key, size_t key_len, const uint8_t *in, size_t in_len,
                      uint8_t *out, size_t /*out_cap*/) {
    ++prf.calls;
    uint8_t mac[20];
    unsigned int n = 0;
    static const uint8_t kNoKey = 0;
    FUZZ_CHECK(HMAC(EVP_sha1(), key_len == 0 ? &kNoKey : key, static_cast<int>(key_len), in, in_len,
                    mac, &n) != nullptr,
               "OpenSSL HMAC");
    std::memcpy(out, mac, std::min<size_t>(prf.out_size, 20));
    return 1;
}

// PBKDF2 as RFC 8018 defines it, with a function of out_size bytes; on a
// failing call it stops where zm_pbkdf2 promises to stop.
int reference_pbkdf2(const char *pass, const Bytes &salt, unsigned int iterations, Bytes &out,
                     const zm_prf_desc &desc) {
    std::fill(out.begin(), out.end(), 0);
    const size_t h = desc.out_size;
    const auto *key = reinterpret_cast<const uint8_t *>(pass);
    const size_t key_len = std::strlen(pass);
    for (size_t block = 0; block * h < out.size(); ++block) {
        const size_t take = std::min(h, out.size() - block * h);
        Bytes u = salt;
        const auto i = static_cast<uint32_t>(block + 1);
        u.insert(u.end(), {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                           static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
        for (unsigned int j = 0; j < iterations; ++j) {
            Bytes next(256);
            if (desc.compute(key, key_len, u.data(), u.size(), next.data(), next.size()) == 0)
                return 0;
            next.resize(h);
            u = next;
            for (size_t k = 0; k < take; ++k) out[block * h + k] ^= u[k];
        }
    }
    return 1;
}

// The result of run() under each SHA-1 path this CPU has, against the
// result under the automatic choice.
template <class Run>
void same_on_every_path(const char *what, Run run) {
    const Bytes want = run();
    for (const auto &impl : zm::sha::sha1_choice().table()) {
        if (!zm::sha::sha1_choice().select(impl.name)) continue;
        const Bytes got = run();
        zm::sha::sha1_choice().select(nullptr);
        FUZZ_CHECK(got == want, "%s on path %s: %s, expected %s", what, impl.name,
                   fuzz::hex(got).c_str(), fuzz::hex(want).c_str());
    }
}

void check_hmac_sha1(fuzz::Input &in) {
    const Bytes key = in.bytes(in.u8());
    const Bytes text = in.bytes(in.u8());
    const size_t cap = in.u8() % 48;
    const bool shared = in.flag();
    Bytes expected(20);
    unsigned int n = 0;
    static const uint8_t kNoKey = 0;
    HMAC(EVP_sha1(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), text.data(),
         text.size(), expected.data(), &n);

    // The text may be the output buffer too.
    fuzz::Guarded out(shared ? std::max(cap, text.size()) : cap, 0x4D);
    if (shared && !text.empty()) std::memcpy(out.data(), text.data(), text.size());
    const Bytes before = out.contents();
    const uint8_t *text_at = shared ? out.data() : text.data();
    const int ok = zm_hmac_sha1(key.data(), key.size(), text_at, text.size(), out.data(), cap);
    FUZZ_CHECK(out.intact(), "zm_hmac_sha1 wrote outside");
    if (cap < 20) {
        FUZZ_CHECK(ok == 0 && out.contents() == before, "capacity %zu accepted or written", cap);
        return;
    }
    const Bytes got = out.contents();
    FUZZ_CHECK(ok == 1 && std::equal(expected.begin(), expected.end(), got.begin()) &&
                   std::equal(got.begin() + 20, got.end(), before.begin() + 20),
               "zm_hmac_sha1 %s, expected %s", fuzz::hex(got).c_str(), fuzz::hex(expected).c_str());
    same_on_every_path("zm_hmac_sha1", [&] {
        Bytes mac(20);
        zm_hmac_sha1(key.data(), key.size(), text.data(), text.size(), mac.data(), mac.size());
        return mac;
    });
}

void check_pbkdf2(fuzz::Input &in, uint8_t mode) {
    Bytes pass_bytes = in.bytes(in.u8() % 80);
    pass_bytes.erase(std::find(pass_bytes.begin(), pass_bytes.end(), 0), pass_bytes.end());
    const std::unique_ptr<char[]> pass = fuzz::exact_text(pass_bytes);
    const size_t salt_len = in.u16() % 300;
    Bytes salt = in.bytes(salt_len);
    salt.resize(salt_len, 0x5A);
    unsigned int iterations = in.u8() % 40;
    size_t out_len = in.u16() % 700;
    const bool huge = (mode & 0x80) != 0;

    zm_prf_desc desc{20, zm_hmac_sha1};
    switch (mode % 4) {
        case 0: break;  // PBKDF2-HMAC-SHA1, against OpenSSL's
        case 1:
            desc = {static_cast<size_t>(in.u16() % 300), test_prf};
            prf.out_size = desc.out_size;
            prf.fail_at = in.u8() % 8;
            break;
        default:
            // HMAC-SHA1 under another output size: the general path.
            desc = {1 + static_cast<size_t>(in.u8() % 19), zm_hmac_sha1};
            prf.out_size = desc.out_size;
            break;
    }
    if (desc.out_size != 0 && desc.out_size <= 256) {
        const size_t blocks = (out_len + desc.out_size - 1) / desc.out_size;
        if (blocks * iterations > 4000) iterations = static_cast<unsigned int>(4000 / blocks);
    }

    const bool refused = desc.out_size == 0 || desc.out_size > 256 || salt_len > 252 || huge;
    // Beyond 2^32 - 1 blocks: refused before the buffer is looked at.
    const size_t claimed =
        huge ? (size_t{0xFFFFFFFF} + 1) * std::max<size_t>(desc.out_size, 1) : out_len;
    if (huge) out_len = 16;
    fuzz::Guarded out(out_len, 0xA5);
    const Bytes before = out.contents();
    prf.calls = 0;
    prf.passphrase = pass.get();
    prf.checking = desc.compute == test_prf;
    const int ok =
        zm_pbkdf2(pass.get(), salt.data(), salt.size(), iterations, out.data(), claimed, &desc);
    prf.checking = false;
    FUZZ_CHECK(out.intact(), "zm_pbkdf2 wrote outside %zu bytes", out_len);
    if (refused) {
        FUZZ_CHECK(
            ok == 0 && out.contents() == before && (desc.compute != test_prf || prf.calls == 0),
            "refused input (out_size %zu, salt %zu) accepted, written or computed", desc.out_size,
            salt_len);
        return;
    }
    const unsigned long calls = prf.calls;
    const size_t blocks = (out_len + desc.out_size - 1) / desc.out_size;
    if (desc.compute == test_prf)
        FUZZ_CHECK(
            calls == (prf.fail_at != 0 && prf.fail_at <= blocks * iterations ? prf.fail_at
                                                                             : blocks * iterations),
            "%lu calls for %zu blocks of %u iterations", calls, blocks, iterations);

    Bytes expected(out_len);
    int expected_ok = 1;
    if (mode % 4 == 0 && iterations > 0 && out_len > 0) {
        FUZZ_CHECK(PKCS5_PBKDF2_HMAC_SHA1(pass.get(), static_cast<int>(std::strlen(pass.get())),
                                          salt.data(), static_cast<int>(salt.size()),
                                          static_cast<int>(iterations), static_cast<int>(out_len),
                                          expected.data()) == 1,
                   "OpenSSL PBKDF2");
    } else if (mode % 4 != 0) {
        zm_prf_desc reference = desc;
        if (desc.compute == zm_hmac_sha1) reference.compute = openssl_hmac_sha1;
        prf.calls = 0;
        expected_ok = reference_pbkdf2(pass.get(), salt, iterations, expected, reference);
    }
    FUZZ_CHECK(ok == expected_ok && out.contents() == expected,
               "zm_pbkdf2 gave %d: %s, expected %d: %s", ok, fuzz::hex(out.contents()).c_str(),
               expected_ok, fuzz::hex(expected).c_str());
    if (desc.compute == zm_hmac_sha1)
        same_on_every_path("zm_pbkdf2", [&] {
            Bytes dk(out_len);
            zm_pbkdf2(pass.get(), salt.data(), salt.size(), iterations, dk.data(), out_len, &desc);
            return dk;
        });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    prf = Prf{};
    if (mode % 4 == 3)
        check_hmac_sha1(in);
    else
        check_pbkdf2(in, mode);
    return 0;
}
