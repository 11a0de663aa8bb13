// Usage: zm_residue_check [CASE]
//
// Stack residue check. Each case runs one secret-handling function, natively
// and on one path of its registry (every path this CPU runs), on a thread
// whose stack is a buffer of ours, zeroed before. The function's inputs and
// outputs live in static memory, so once the thread has ended every byte of
// that stack is dead: the check then looks there for the secret and every
// value derived from it that a path may keep (the key, the HMAC pads, as
// bytes and as the words a compression loads, the chaining values after the
// pads, a hashed long key, AES round keys as bytes and as bit planes, the
// plaintext, a derived PBKDF2 key). Any run of 8 bytes of one of them found
// is a leftover. "control" leaves a key on its stack and must be found: the
// check cannot pass by not looking.
//
// Prints one line per case and, for a leftover, where it lay; exits 1 when
// a case other than the control left anything, or the control left nothing.
#include "codec/aes_impl.h"
#include "digest/sha_private.h"
#include "zemro.h"
#include "zm_wipe.h"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kWindow = 8;
constexpr size_t kStackSize = 256 * 1024;

// Inputs and outputs, outside the stack that is scanned.
struct Io {
    uint8_t key[200];
    uint8_t block[16];
    uint8_t digest[USHAMaxHashSize];
    uint8_t derived[50];
    char passphrase[40];
    char text[40];
    HMACContext hmac;
} io;

void fill_inputs() {
    for (size_t i = 0; i < sizeof io.key; ++i) io.key[i] = static_cast<uint8_t>(i * 89 + 41);
    for (size_t i = 0; i < sizeof io.block; ++i) io.block[i] = static_cast<uint8_t>(i * 53 + 7);
    std::strcpy(io.passphrase, "Xq7#pLm2@vR9!sT4wZ8&");
}

// --- what the secret gives ------------------------------------------------

struct Needle {
    std::string what;
    Bytes bytes;
};

Bytes of(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    return Bytes(b, b + n);
}

// Each word of the bytes with its byte order reversed: how a compression
// holds a big-endian block.
Bytes swapped(const Bytes &b, size_t word) {
    Bytes out(b.size());
    for (size_t i = 0; i + word <= b.size(); i += word)
        for (size_t j = 0; j < word; ++j) out[i + j] = b[i + word - 1 - j];
    return out;
}

// AES-128 round keys, textbook (this is test code: no secret is at stake).
uint8_t sbox(uint8_t x) {
    auto mul = [](uint8_t a, uint8_t b) {
        uint8_t p = 0;
        for (; b != 0; b >>= 1, a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0)))
            if (b & 1) p ^= a;
        return p;
    };
    uint8_t inv = 0;
    for (int c = 1; c < 256 && x != 0; ++c)
        if (mul(x, static_cast<uint8_t>(c)) == 1) inv = static_cast<uint8_t>(c);
    uint8_t s = inv;
    for (int i = 1; i < 5; ++i) s ^= static_cast<uint8_t>((inv << i) | (inv >> (8 - i)));
    return static_cast<uint8_t>(s ^ 0x63);
}

std::array<std::array<uint8_t, 16>, 11> round_keys(const uint8_t *key) {
    std::array<std::array<uint8_t, 16>, 11> rk{};
    std::memcpy(rk[0].data(), key, 16);
    uint8_t rcon = 1;
    for (int r = 1; r <= 10; ++r) {
        const auto &p = rk[r - 1];
        uint8_t t[4] = {sbox(p[13]), sbox(p[14]), sbox(p[15]), sbox(p[12])};
        t[0] ^= rcon;
        rcon = static_cast<uint8_t>((rcon << 1) ^ ((rcon & 0x80) ? 0x1b : 0));
        for (int i = 0; i < 16; ++i) {
            rk[r][i] = p[i] ^ (i < 4 ? t[i] : rk[r][i - 4]);
        }
    }
    return rk;
}

// The bitsliced path's form of 16 bytes: plane b holds bit b of every byte,
// byte (row r, column c) at bit 4r + c.
Bytes planes(const uint8_t *bytes16) {
    std::array<uint16_t, 8> p{};
    for (int i = 0; i < 16; ++i)
        for (int b = 0; b < 8; ++b)
            if ((bytes16[i] >> b) & 1) p[b] |= static_cast<uint16_t>(1u << (4 * (i % 4) + i / 4));
    return of(p.data(), sizeof p);
}

void aes_needles(std::vector<Needle> &n, const uint8_t *key, const uint8_t *plain) {
    const auto rk = round_keys(key);
    for (int r = 0; r <= 10; ++r) {
        n.push_back({"round key " + std::to_string(r), of(rk[r].data(), 16)});
        n.push_back({"round key " + std::to_string(r) + " planes", planes(rk[r].data())});
    }
    n.push_back({"plaintext", of(plain, 16)});
    n.push_back({"plaintext planes", planes(plain)});
}

// The key as HMAC over `version` uses it: hashed when longer than a block,
// then the two pads (their key part), as bytes, as the compression's words,
// and the chaining values after each pad block.
void hmac_needles(std::vector<Needle> &n, SHAversion version, const uint8_t *key, size_t len) {
    const size_t block = static_cast<size_t>(USHABlockSize(version));
    const size_t word = block == 128 ? 8 : 4;
    Bytes k = of(key, len);
    n.push_back({"key", k});
    if (len > block) {
        USHAContext c;
        uint8_t d[USHAMaxHashSize];
        USHAReset(&c, version);
        USHAInput(&c, key, static_cast<unsigned>(len));
        USHAResult(&c, d);
        k = of(d, static_cast<size_t>(USHAHashSize(version)));
        n.push_back({"hashed key", k});
    }
    for (uint8_t pad : {uint8_t{0x36}, uint8_t{0x5c}}) {
        const std::string name = pad == 0x36 ? "inner pad" : "outer pad";
        Bytes full(block, pad);
        for (size_t i = 0; i < k.size(); ++i) full[i] = k[i] ^ pad;
        Bytes keyed(full.begin(), full.begin() + static_cast<long>(k.size()));
        n.push_back({name, keyed});
        Bytes words = swapped(full, word);
        words.resize(k.size() & ~(word - 1));  // the words the key fills whole
        n.push_back({name + " words", words});
        // The chaining value after the pad block, in the engine's word order
        // and as big-endian bytes.
        if (version == SHA1) {
            uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
            zm::sha::sha1_compress_portable(h, full.data(), 1);
            n.push_back({name + " state", of(h, sizeof h)});
            n.push_back({name + " state bytes", swapped(of(h, sizeof h), 4)});
        } else {
            USHAContext c;
            USHAReset(&c, version);
            USHAInput(&c, full.data(), static_cast<unsigned>(block));
            const void *h = version == SHA224 || version == SHA256
                                ? static_cast<const void *>(c.ctx.sha256Context.Intermediate_Hash)
                                : static_cast<const void *>(c.ctx.sha512Context.Intermediate_Hash);
            const Bytes state = of(h, word * 8);
            n.push_back({name + " state", state});
            n.push_back({name + " state bytes", swapped(state, word)});
        }
    }
}

// --- running on a stack of ours, and looking at it afterwards ---------------

struct Leftover {
    std::string what;
    size_t depth;  // bytes below the top of the stack
};

// The function runs below a frame of this depth, so that the thread's own
// ending, which reuses the top of the stack, cannot cover what it left.
constexpr size_t kHeadroom = 8192;

__attribute__((noinline)) void *run_it(void *fn) {
    uint8_t headroom[kHeadroom];
    __asm__ __volatile__("" : : "r"(headroom) : "memory");
    (*static_cast<std::function<void()> *>(fn))();
    __asm__ __volatile__("" : : "r"(headroom) : "memory");
    return nullptr;
}

std::vector<Leftover> residue_of(const std::function<void()> &fn,
                                 const std::vector<Needle> &needles) {
    static std::vector<uint8_t> stack(kStackSize);
    std::memset(stack.data(), 0, stack.size());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.data(), stack.size());
    pthread_t thread;
    std::function<void()> call = fn;
    if (pthread_create(&thread, &attr, run_it, &call) != 0) {
        std::perror("pthread_create");
        std::exit(2);
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);

    std::unordered_map<uint64_t, const Needle *> windows;
    for (const Needle &n : needles)
        for (size_t i = 0; i + kWindow <= n.bytes.size(); ++i) {
            uint64_t w;
            std::memcpy(&w, n.bytes.data() + i, kWindow);
            windows.emplace(w, &n);
        }
    std::vector<Leftover> found;
    for (size_t at = 0; at + kWindow <= stack.size(); ++at) {
        uint64_t w;
        std::memcpy(&w, stack.data() + at, kWindow);
        if (w == 0) continue;
        auto hit = windows.find(w);
        if (hit == windows.end()) continue;
        found.push_back({hit->second->what, stack.size() - at});
        at += kWindow - 1;
    }
    return found;
}

struct Case {
    std::string name;
    std::function<void()> run;
    std::vector<Needle> needles;
};

// FUNCTION:PATH for every path of the registry that this CPU runs.
template <class Fn>
void add_paths(std::vector<Case> &cases, const std::string &function,
               zm::dispatch::Choice<Fn> &choice, const std::function<void()> &run,
               const std::vector<Needle> &needles) {
    for (const auto &impl : choice.table()) {
        if (!impl.usable()) continue;
        cases.push_back({function + ":" + impl.name,
                         [&choice, impl, run] {
                             choice.select(impl.name);
                             run();
                             choice.select(nullptr);
                         },
                         needles});
    }
}

// Leaves the key on its own stack: the leftover the check must find.
__attribute__((noinline)) void control() {
    volatile uint8_t copy[16];
    for (int i = 0; i < 16; ++i) copy[i] = io.key[i];
    __asm__ __volatile__("" : : "r"(copy) : "memory");
}

void hmac_parts(SHAversion v, int key_len) {
    hmacReset(&io.hmac, v, io.key, key_len);
    hmacInput(&io.hmac, reinterpret_cast<const uint8_t *>("message"), 7);
    hmacResult(&io.hmac, io.digest);
}

void hmac_whole(SHAversion v, int key_len) {
    hmac(v, reinterpret_cast<const uint8_t *>("message"), 7, io.key, key_len, io.digest);
}

int hmac_sha256_prf(const uint8_t *key, size_t key_len, const uint8_t *in, size_t in_len,
                    uint8_t *out, size_t out_cap) {
    if (out_cap < 32) return 0;
    return hmac(SHA256, in, static_cast<int>(in_len), key, static_cast<int>(key_len), out) == 0;
}

constexpr zm_prf_desc kSha1Prf = {20, zm_hmac_sha1};
constexpr zm_prf_desc kSha256Prf = {32, hmac_sha256_prf};
constexpr uint8_t kSalt[] = {'s', 'a', 'l', 't'};

std::vector<Needle> pbkdf2_needles(SHAversion v, const zm_prf_desc &prf) {
    std::vector<Needle> n;
    const auto *pass = reinterpret_cast<const uint8_t *>(io.passphrase);
    hmac_needles(n, v, pass, std::strlen(io.passphrase));
    zm_pbkdf2(io.passphrase, kSalt, sizeof kSalt, 3, io.derived, sizeof io.derived, &prf);
    n.push_back({"derived key", of(io.derived, sizeof io.derived)});
    return n;
}

std::vector<Case> cases() {
    std::vector<Case> all;
    auto encrypt = [] {
        std::memcpy(io.block, io.key + 100, 16);  // the plaintext, below
        zemro_aes_encrypt(io.block, io.key);
    };
    // Decrypting the ciphertext of that plaintext gives the plaintext back.
    uint8_t cipher[16];
    std::vector<Needle> enc_needles;
    enc_needles.push_back({"key", of(io.key, 16)});
    aes_needles(enc_needles, io.key, io.key + 100);
    std::memcpy(cipher, io.key + 100, 16);
    zemro_aes_encrypt(cipher, io.key);
    static uint8_t ciphertext[16];
    std::memcpy(ciphertext, cipher, 16);
    auto decrypt = [] {
        std::memcpy(io.block, ciphertext, 16);
        zemro_aes_decrypt(io.block, io.key);
    };
    auto generate = [] {
        std::memcpy(io.block, io.key + 100, 16);
        zemro_generate(io.block, io.key, io.text);
    };
    auto parse = [] {
        zemro_modhex_encode(io.text, ciphertext, 16);
        zemro_parse(io.text, io.key, io.block);
    };
    add_paths(all, "zemro_aes_encrypt", zm::aes::encrypt_choice(), encrypt, enc_needles);
    add_paths(all, "zemro_aes_decrypt", zm::aes::decrypt_choice(), decrypt, enc_needles);
    add_paths(all, "zemro_generate", zm::aes::encrypt_choice(), generate, enc_needles);
    add_paths(all, "zemro_parse", zm::aes::decrypt_choice(), parse, enc_needles);

    // The codecs see keys written as text.
    std::vector<Needle> data = {{"data", of(io.key, 16)}};
    all.push_back({"zemro_hex_encode", [] { zemro_hex_encode(io.text, io.key, 16); }, data});
    all.push_back({"zemro_modhex_encode", [] { zemro_modhex_encode(io.text, io.key, 16); }, data});
    all.push_back({"zemro_hex_decode",
                   [] {
                       zemro_hex_encode(io.text, io.key, 16);
                       zemro_hex_decode(io.block, io.text, 16);
                   },
                   data});
    all.push_back({"zemro_modhex_decode",
                   [] {
                       zemro_modhex_encode(io.text, io.key, 16);
                       zemro_modhex_decode(io.block, io.text, 16);
                   },
                   data});

    struct Sha {
        const char *name;
        SHAversion version;
        zm::dispatch::Choice<zm::sha::compress32_fn> *c32;
        zm::dispatch::Choice<zm::sha::compress64_fn> *c64;
    };
    const Sha shas[] = {
        {"sha1", SHA1, &zm::sha::sha1_choice(), nullptr},
        {"sha224", SHA224, &zm::sha::sha256_choice(), nullptr},
        {"sha256", SHA256, &zm::sha::sha256_choice(), nullptr},
        {"sha384", SHA384, nullptr, &zm::sha::sha512_choice()},
        {"sha512", SHA512, nullptr, &zm::sha::sha512_choice()},
    };
    for (const Sha &s : shas) {
        for (int key_len : {20, 200}) {  // the long key is hashed first
            std::vector<Needle> n;
            hmac_needles(n, s.version, io.key, static_cast<size_t>(key_len));
            const std::string suffix = "-" + std::string(s.name) + "/" + std::to_string(key_len);
            const SHAversion v = s.version;
            auto parts = [v, key_len] { hmac_parts(v, key_len); };
            auto whole = [v, key_len] { hmac_whole(v, key_len); };
            if (s.c32 != nullptr) {
                add_paths(all, "hmacReset..Result" + suffix, *s.c32, parts, n);
                add_paths(all, "hmac" + suffix, *s.c32, whole, n);
            } else {
                add_paths(all, "hmacReset..Result" + suffix, *s.c64, parts, n);
                add_paths(all, "hmac" + suffix, *s.c64, whole, n);
            }
        }
    }
    for (int key_len : {20, 100}) {
        std::vector<Needle> n;
        hmac_needles(n, SHA1, io.key, static_cast<size_t>(key_len));
        add_paths(all, "zm_hmac_sha1/" + std::to_string(key_len), zm::sha::sha1_choice(),
                  [key_len] {
                      zm_hmac_sha1(io.key, static_cast<size_t>(key_len), io.key + 150, 40,
                                   io.digest, sizeof io.digest);
                  },
                  n);
    }
    add_paths(
        all, "zm_pbkdf2-hmac-sha1", zm::sha::sha1_choice(),
        [] {
            zm_pbkdf2(io.passphrase, kSalt, sizeof kSalt, 3, io.derived, sizeof io.derived,
                      &kSha1Prf);
        },
        pbkdf2_needles(SHA1, kSha1Prf));
    add_paths(
        all, "zm_pbkdf2-other-prf", zm::sha::sha256_choice(),
        [] {
            zm_pbkdf2(io.passphrase, kSalt, sizeof kSalt, 3, io.derived, sizeof io.derived,
                      &kSha256Prf);
        },
        pbkdf2_needles(SHA256, kSha256Prf));

    all.push_back({"control", control, {{"key", of(io.key, 16)}}});
    return all;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string only = argc == 2 ? argv[1] : "";
    fill_inputs();
    int bad = 0;
    for (const Case &c : cases()) {
        if (!only.empty() && only != c.name) continue;
        const std::vector<Leftover> found = residue_of(c.run, c.needles);
        const bool ok = c.name == "control" ? !found.empty() : found.empty();
        std::printf("%-40s %-9s %s\n", c.name.c_str(), found.empty() ? "clean" : "leftovers",
                    ok ? "ok" : "FAILED");
        for (const Leftover &l : found)
            std::printf("    %s, %zu bytes below the top\n", l.what.c_str(), l.depth);
        bad |= ok ? 0 : 1;
    }
    std::puts(bad ? "stack residue check failed" : "stack residue check passed");
    return bad;
}
