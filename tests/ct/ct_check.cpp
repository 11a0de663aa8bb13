// Usage: zm_ct_check --list | --unchecked | CASE   (under valgrind memcheck)
//
// Constant-time check. Each case marks the secret inputs of one function
// undefined for memcheck, calls it, and marks its outputs defined again. A
// branch or a memory address that depends on a secret then shows up as a
// use of an uninitialised value, so a constant-time function runs with no
// report at all. scripts/check-ct.sh runs every case with
// --expensive-definedness-checks=yes and expects zero reports from each,
// and at least one from "control", which keeps an output secret and
// branches on it: the check cannot pass by not looking.
//
// The public functions run on the paths the dispatch picks on valgrind's
// emulated CPU (it runs AES-NI but announces no SHA extensions); cases
// named FUNCTION:PATH pin each other AES and SHA path that CPU can run.
// --unchecked names the paths it cannot run, which no case here covers.
#include "codec/aes_impl.h"
#include "digest/sha_private.h"
#include "zemro.h"

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

void secret(void *p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }

void declassify(const void *p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

// Texts keep the length and the NUL public: bit 0x20, which every letter
// and digit of both alphabets (and of the passphrases here) has set, stays
// defined, so a character is known to be no NUL and nothing else about it.
void secret_text(char *text) {
    const size_t n = std::strlen(text);
    std::vector<unsigned char> vbits(n + 1, 0xFF & ~0x20);  // 1: undefined
    vbits[n] = 0;
    VALGRIND_SET_VBITS(text, vbits.data(), n + 1);
}

// Fixed inputs: memcheck follows definedness, not values.
struct Inputs {
    uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                       0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    uint8_t block[16] = {0x32, 0x43, 0xf6, 0xa8, 0x88, 0x5a, 0x30, 0x8d,
                         0x31, 0x31, 0x98, 0xa2, 0xe0, 0x37, 0x07, 0x34};
    uint8_t data[200];
    char hex[33] = "0123456789abcdeffedcba9876543210";
    char modhex[33] = "cbdefghijklnrtuvvutrnlkjihgfedbc";
    Inputs() {
        for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 167 + 13);
    }
};

void aes(void (*op)(uint8_t *, const uint8_t *)) {
    Inputs in;
    secret(in.key, 16);
    secret(in.block, 16);
    op(in.block, in.key);
    declassify(in.block, 16);
}

void encode(void (*op)(char *, const uint8_t *, size_t)) {
    Inputs in;
    char text[2 * 64 + 1];
    secret(in.data, 64);
    op(text, in.data, 64);
    declassify(text, sizeof text);
}

void decode(void (*op)(uint8_t *, const char *, size_t), char *text) {
    uint8_t out[20];
    secret_text(text);
    op(out, text, 16);  // whole bytes
    op(out, text + 1, 16);  // an odd length, right-aligned
    op(out, text, sizeof out);  // zero-filled behind
    declassify(out, sizeof out);
}

void predicate(int (*op)(const char *), char *text) {
    secret_text(text);
    int r = op(text);
    declassify(&r, sizeof r);
}

void hmac_of(std::initializer_list<SHAversion> versions) {
    for (SHAversion v : versions) {
        for (int key_len : {20, 200}) {  // the long key is hashed first
            Inputs in;
            uint8_t digest[USHAMaxHashSize];
            secret(in.data, sizeof in.data);
            hmac(v, in.data, 77, in.data, key_len, digest);
            declassify(digest, sizeof digest);
        }
    }
}

void hmac_all() { hmac_of({SHA1, SHA224, SHA256, SHA384, SHA512}); }

void hmac_sha1() {
    for (size_t key_len : {20, 100}) {
        Inputs in;
        uint8_t out[20];
        secret(in.data, sizeof in.data);
        zm_hmac_sha1(in.data, key_len, in.data + 100, 64, out, sizeof out);
        declassify(out, sizeof out);
    }
}

// A function zm_pbkdf2 does not recognise, so that its general path runs.
int hmac_sha256_prf(const uint8_t *key, size_t key_len, const uint8_t *in, size_t in_len,
                    uint8_t *out, size_t out_cap) {
    if (out_cap < 32) return 0;
    return hmac(SHA256, in, static_cast<int>(in_len), key, static_cast<int>(key_len), out) == 0;
}

void pbkdf2() {
    static const zm_prf_desc prfs[] = {{20, zm_hmac_sha1}, {32, hmac_sha256_prf}};
    static const uint8_t salt[] = {'s', 'a', 'l', 't'};
    for (const zm_prf_desc &prf : prfs) {
        char passphrase[] = "correct horse battery staple";
        uint8_t out[50];  // more than one block of either
        secret_text(passphrase);
        zm_pbkdf2(passphrase, salt, sizeof salt, 3, out, sizeof out, &prf);
        declassify(out, sizeof out);
    }
}

// Leaves the CRC secret and branches on it: memcheck must say so.
void control() {
    Inputs in;
    secret(in.data, 64);
    const uint16_t crc = zemro_crc16(in.data, 64);
    if (crc & 1)
        std::puts("odd");
    else
        std::puts("even");
}

struct Case {
    std::string name;
    std::function<void()> run;
};

// FUNCTION:PATH for every path of the registry that this CPU runs; the
// others go to unchecked.
template <class Fn>
void add_paths(std::vector<Case> &cases, std::vector<std::string> &unchecked,
               const char *function, zm::dispatch::Choice<Fn> &choice,
               const std::function<void()> &run) {
    for (const auto &impl : choice.table()) {
        if (!impl.usable()) {
            unchecked.push_back(std::string(function) + ":" + impl.name);
            continue;
        }
        cases.push_back({std::string(function) + ":" + impl.name, [&choice, impl, run] {
                             choice.select(impl.name);
                             run();
                             choice.select(nullptr);
                         }});
    }
}

std::vector<Case> cases(std::vector<std::string> &unchecked) {
    std::vector<Case> all = {
        {"zemro_aes_encrypt", [] { aes(zemro_aes_encrypt); }},
        {"zemro_aes_decrypt", [] { aes(zemro_aes_decrypt); }},
        {"zemro_generate",
         [] {
             Inputs in;
             char text[33];
             secret(in.key, 16);
             secret(in.block, 16);
             zemro_generate(in.block, in.key, text);
             declassify(in.block, 16);
             declassify(text, sizeof text);
         }},
        {"zemro_parse",
         [] {
             Inputs in;
             secret(in.key, 16);
             secret_text(in.modhex);
             zemro_parse(in.modhex, in.key, in.block);
             declassify(in.block, 16);
         }},
        {"zemro_hex_encode", [] { encode(zemro_hex_encode); }},
        {"zemro_modhex_encode", [] { encode(zemro_modhex_encode); }},
        {"zemro_hex_decode", [] { decode(zemro_hex_decode, Inputs().hex); }},
        {"zemro_modhex_decode", [] { decode(zemro_modhex_decode, Inputs().modhex); }},
        {"zemro_hex_p", [] { predicate(zemro_hex_p, Inputs().hex); }},
        {"zemro_modhex_p", [] { predicate(zemro_modhex_p, Inputs().modhex); }},
        {"zemro_crc16",
         [] {
             Inputs in;
             secret(in.data, sizeof in.data);
             uint16_t crc = zemro_crc16(in.data, sizeof in.data);
             declassify(&crc, sizeof crc);
         }},
        {"hmac", hmac_all},
        {"zm_hmac_sha1", hmac_sha1},
        {"zm_pbkdf2", pbkdf2},
    };
    auto add = [&](const char *function, auto &choice, const std::function<void()> &run) {
        add_paths(all, unchecked, function, choice, run);
    };
    add("zemro_aes_encrypt", zm::aes::encrypt_choice(), [] { aes(zemro_aes_encrypt); });
    add("zemro_aes_decrypt", zm::aes::decrypt_choice(), [] { aes(zemro_aes_decrypt); });
    add("hmac-sha1+pbkdf2", zm::sha::sha1_choice(), [] {
        hmac_of({SHA1});
        hmac_sha1();
        pbkdf2();
    });
    add("hmac-sha224-256", zm::sha::sha256_choice(), [] { hmac_of({SHA224, SHA256}); });
    add("hmac-sha384-512", zm::sha::sha512_choice(), [] { hmac_of({SHA384, SHA512}); });
    all.push_back({"control", control});
    return all;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string arg = argc == 2 ? argv[1] : "";
    if (!RUNNING_ON_VALGRIND) {
        std::fprintf(stderr, "zm_ct_check: run it under valgrind memcheck\n");
        return 2;
    }
    std::vector<std::string> unchecked;
    const std::vector<Case> all = cases(unchecked);
    if (arg == "--list") {
        for (const Case &c : all) std::puts(c.name.c_str());
        return 0;
    }
    if (arg == "--unchecked") {
        for (const std::string &name : unchecked) std::puts(name.c_str());
        return 0;
    }
    for (const Case &c : all) {
        if (arg != c.name) continue;
        c.run();
        return 0;
    }
    std::fprintf(stderr, "usage: zm_ct_check --list | --unchecked | CASE\n");
    return 2;
}
