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
// Built with the token path (ZM_RESIDUE_TOKEN_PATHS), it also runs each
// write that carries a secret (a slot configuration, an access code, an
// NDEF record, a challenge and the answer read back) on a token of its own
// behind the libusb stand-in, whose state lies outside the scanned stack:
// what is found there is the library's. What the write carries is looked
// for as the caller gave it, as the frame that carries it and as each
// report that goes out with a piece of it (seven bytes and the state
// byte), and the answer as it comes in.
//
// "lazy-binding" makes a program's first call of a library function with a
// key in a vector register: it leaves nothing only where the program was
// bound at load. zm_residue_check_lazy, linked lazily on purpose, must
// leave the key there, so that the case is known to look.
//
// Prints one line per case and, for a leftover, where it lay; exits 1 when
// a case other than the control left anything, or the control left nothing.
#include "codec/aes_impl.h"
#include "digest/sha_private.h"
#include "zemro.h"
#include "zm_wipe.h"
#if defined(ZM_RESIDUE_LUKS)
#include "derive.h"
#endif
#if defined(ZM_RESIDUE_LOGIN)
#include "login_hash.h"
#endif
#if defined(ZM_RESIDUE_TOKEN_PATHS)
#include "scripted_libusb.h"
#include "zm_internal.h"
#endif

#include <pthread.h>

#include <algorithm>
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
    zm_slot_config config;
    zm_access_code access;
    zm_ndef_record ndef;
    uint8_t challenge[64];
    uint8_t answer[20];  // what the token answers to the challenge
    uint8_t response[ZM_CHALLENGE20_MIN_SIZE];
    int result;  // of the last token call
} io;

void fill(uint8_t *bytes, size_t n, unsigned int step, unsigned int start) {
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * step + start);
}

void fill_inputs() {
    fill(io.key, sizeof io.key, 89, 41);
    fill(io.block, sizeof io.block, 53, 7);
    std::strcpy(io.passphrase, "Xq7#pLm2@vR9!sT4wZ8&");
    fill(io.config.content, sizeof io.config.content, 67, 13);
    fill(io.access.bytes, sizeof io.access.bytes, 29, 101);
    fill(io.ndef.bytes, sizeof io.ndef.bytes, 43, 3);
    fill(io.challenge, sizeof io.challenge, 71, 211);
    fill(io.answer, sizeof io.answer, 37, 151);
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
    // Whether the run went the whole way, where it could stop early (and
    // leave nothing for a reason that proves nothing); empty: it cannot.
    std::function<bool()> completed = {};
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

#if defined(__x86_64__)
// A call through a PLT entry that is not bound yet runs the dynamic
// linker's resolver, which saves the whole vector register file on the
// caller's stack, and the crypto paths keep keys and plaintext in those
// registers across their calls. A program bound at load (-z now) never
// runs the resolver once main has started, so this leaves nothing. The
// function called is called nowhere else here, so this is its first call.
__attribute__((noinline)) void first_call_with_key_in_register() {
    __asm__ __volatile__("movdqu %0, %%xmm7" : : "m"(io.key) : "xmm7");
    static_cast<void>(pthread_getconcurrency());
    __asm__ __volatile__("pxor %%xmm7, %%xmm7" : : : "xmm7");
}
#endif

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

#if defined(ZM_RESIDUE_TOKEN_PATHS)
// --- the token's write paths ------------------------------------------------

constexpr size_t kChunk = 7;
constexpr size_t kFrameSize = 70;
constexpr size_t kFrameChunks = kFrameSize / kChunk;
constexpr size_t kFramePayload = 64;
constexpr size_t kMostAnswerChunks = 4;  // 20 bytes and 2 check bytes

// A token that takes frames, shows a new programming sequence after every
// write and answers a challenge with the answer made ready before the run.
// All it keeps is static: only its calls' frames share the scanned stack.
class Token : public scripted::Responder {
public:
    // The response to the next challenge: the answer and its check bytes,
    // in chunks as they come in. Made in place: it runs on the scanned
    // stack, where a copy of the answer would count as the library's.
    void prepare_answer(const uint8_t *answer, size_t n) {
        const auto check = static_cast<uint16_t>(~zemro_crc16(answer, n));
        chunks_ = (n + 2 + kChunk - 1) / kChunk;
        for (size_t i = 0; i < chunks_; ++i) {
            chunk_[i] = {};
            chunk_[i][7] = static_cast<uint8_t>(ZM_STATE_RESPONSE_READY | i);
        }
        for (size_t i = 0; i < n + 2; ++i) {
            const uint8_t b = i < n ? answer[i] : static_cast<uint8_t>(check >> (8 * (i - n)));
            chunk_[i / kChunk][i % kChunk] = b;
        }
    }
    // Answers from the next read on, as after a challenge.
    void answer_now() {
        answering_ = true;
        sent_ = 0;
    }
    void reset() {
        std::memset(frame_, 0, sizeof frame_);
        answering_ = false;
        sent_ = 0;
    }

    scripted::Report send(size_t /*device*/) override {
        if (!answering_) return {0, 3, 4, 0, pgm_seq_, 0, 0, 0};
        if (sent_ < chunks_) return chunk_[sent_++];
        return {0, 0, 0, 0, 0, 0, 0, ZM_STATE_RESPONSE_READY};
    }
    void receive(size_t /*device*/, const scripted::Report &report) override {
        const uint8_t state = report[7];
        if (state == ZM_REPORT_RESET) {
            answering_ = false;
            return;
        }
        const size_t k = state & ZM_STATE_SEQ_MASK;
        if (!(state & ZM_STATE_WRITE_PENDING) || k >= kFrameChunks) return;
        std::memcpy(frame_ + k * kChunk, report.data(), kChunk);
        if (k + 1 < kFrameChunks) return;
        const uint8_t command = frame_[kFramePayload];
        if ((command & 0xF0) == 0x20 || (command & 0xF0) == 0x30) {
            answer_now();
        } else {
            ++pgm_seq_;
        }
        std::memset(frame_, 0, sizeof frame_);  // the next frame starts from zeros
    }

    const scripted::Report *chunks() const { return chunk_; }
    size_t chunk_count() const { return chunks_; }

private:
    uint8_t frame_[kFrameSize] = {};
    uint8_t pgm_seq_ = 1;
    scripted::Report chunk_[kMostAnswerChunks] = {};
    size_t chunks_ = 0;
    size_t sent_ = 0;
    bool answering_ = false;
};

Token token;

void no_sleep(unsigned int /*ms*/) {}

// Runs op on a key over the stand-in, as an open key would: the close goes
// through the backend too.
void on_token(int (*op)(zm_key *)) {
    token.reset();
    scripted::load(scripted::Bus{}, &token);
    zm_key *key = zm::key_around(static_cast<zm_usb_device *>(scripted::open_for_test()));
    io.result = key != nullptr ? op(key) : 0;
    zm_close_key(key);
}

bool token_call_worked() { return io.result == 1; }

// What a write of payload with command may leave: the payload, the frame
// that carries it (command and CRC behind it) and each report that goes
// out with a piece of it.
std::vector<Needle> written(const std::string &what, const uint8_t *payload, size_t n,
                            uint8_t command) {
    std::vector<Needle> needles = {{what, of(payload, n)}};
    uint8_t frame[kFrameSize] = {};
    std::memcpy(frame, payload, n);
    frame[kFramePayload] = command;
    const uint16_t crc = zemro_crc16(frame, kFramePayload);
    frame[kFramePayload + 1] = static_cast<uint8_t>(crc & 0xFF);
    frame[kFramePayload + 2] = static_cast<uint8_t>(crc >> 8);
    // Each window of the frame needle holds a byte of the payload: the
    // command and CRC behind a short one, with zeros, are found elsewhere.
    needles.push_back({what + " frame", of(frame, std::min(n + kWindow - 1, kFramePayload + 3))});
    for (size_t k = 0; k * kChunk < n; ++k) {
        Bytes report = of(frame + k * kChunk, kChunk);
        bool carries = false;
        for (uint8_t b : report) carries = carries || b != 0;
        if (!carries) continue;  // sent or not, it holds nothing of the payload
        report.push_back(static_cast<uint8_t>(ZM_STATE_WRITE_PENDING | k));
        needles.push_back({what + " report " + std::to_string(k), report});
    }
    return needles;
}

// The answer as it comes in: its bytes with the check, and each report.
void answered(std::vector<Needle> &needles) {
    Bytes bytes;
    for (size_t i = 0; i < token.chunk_count(); ++i) {
        const scripted::Report &r = token.chunks()[i];
        needles.push_back({"answer report " + std::to_string(i), of(r.data(), r.size())});
        bytes.insert(bytes.end(), r.begin(), r.begin() + kChunk);
    }
    needles.push_back({"answer", bytes});
}

// The two kinds of challenge: 64 bytes answered with 20, 6 with 16.
struct Challenge {
    const char *name;
    uint8_t command;
    unsigned int length;
    size_t answer;
};
constexpr Challenge kChallenges[] = {
    {"zm_challenge_response/20", ZM_CMD_CHALLENGE20_1, 64, 20},
    {"zm_challenge_response/16", ZM_CMD_CHALLENGE16_2, 6, 16},
};
const Challenge *challenge_now = nullptr;  // the case running

void token_cases(std::vector<Case> &all) {
    zm::set_sleep_hook(no_sleep);
    // The check field is filled in by the write: the needles take it so.
    zm_slot_config sent = io.config;
    const auto check = static_cast<uint16_t>(~zemro_crc16(sent.content, sizeof sent.content));
    sent.check[0] = static_cast<uint8_t>(check & 0xFF);
    sent.check[1] = static_cast<uint8_t>(check >> 8);
    uint8_t payload[sizeof(zm_slot_config) + sizeof(zm_access_code)] = {};
    std::memcpy(payload, &sent, sizeof sent);
    std::memcpy(payload + sizeof sent, io.access.bytes, sizeof io.access.bytes);
    all.push_back(
        {"zm_write_config",
         [] {
             on_token([](zm_key *key) { return zm_write_config(key, &io.config, 1, &io.access); });
         },
         written("slot configuration", payload, sizeof payload, ZM_CMD_PROGRAM_SLOT1),
         token_call_worked});
    // The access code alone, where only it is secret.
    std::memset(payload, 0, sizeof sent);
    all.push_back(
        {"zm_write_config/access code",
         [] { on_token([](zm_key *key) { return zm_write_config(key, nullptr, 2, &io.access); }); },
         written("access code", payload, sizeof payload, ZM_CMD_PROGRAM_SLOT2), token_call_worked});
    all.push_back({"zm_write_ndef2",
                   [] { on_token([](zm_key *key) { return zm_write_ndef2(key, &io.ndef, 2); }); },
                   written("NDEF record", io.ndef.bytes, sizeof io.ndef.bytes, ZM_CMD_STORE_NDEF2),
                   token_call_worked});

    // The frame alone: the calls after it in a verified write run where it
    // lay and would cover what it left.
    all.push_back({"zm_write_to_key",
                   [] {
                       on_token([](zm_key *key) {
                           return zm_write_to_key(key, ZM_CMD_STORE_NDEF1, io.ndef.bytes,
                                                  sizeof io.ndef.bytes);
                       });
                   },
                   written("NDEF record", io.ndef.bytes, sizeof io.ndef.bytes, ZM_CMD_STORE_NDEF1),
                   token_call_worked});

    for (const Challenge &c : kChallenges) {
        token.prepare_answer(io.answer, c.answer);
        std::vector<Needle> needles = written("challenge", io.challenge, c.length, c.command);
        answered(needles);
        all.push_back({c.name,
                       [&c] {
                           token.prepare_answer(io.answer, c.answer);
                           challenge_now = &c;
                           on_token([](zm_key *key) {
                               return zm_challenge_response(key, challenge_now->command, 0,
                                                            challenge_now->length, io.challenge,
                                                            sizeof io.response, io.response);
                           });
                       },
                       needles,
                       [&c] {
                           return token_call_worked() &&
                                  std::memcmp(io.response, io.answer, c.answer) == 0;
                       }});
    }

    // An answer longer than the buffer ends the read early, with a chunk of
    // it in hand: a way out that a whole answer does not take.
    token.prepare_answer(io.answer, sizeof io.answer);
    std::vector<Needle> answer;
    answered(answer);
    all.push_back({"zm_read_response_from_key/too long",
                   [] {
                       token.prepare_answer(io.answer, sizeof io.answer);
                       on_token([](zm_key *key) {
                           token.answer_now();
                           unsigned int read = 0;
                           const int done =
                               zm_read_response_from_key(key, ZM_CMD_CHALLENGE20_1, 0, io.response,
                                                         ZM_CAPABILITIES_MIN_SIZE, 0, &read);
                           return done == 0 && zm_errno == ZM_ERR_WRONG_SIZE ? 1 : 0;
                       });
                   },
                   answer, token_call_worked});
}
#endif  // ZM_RESIDUE_TOKEN_PATHS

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

#if defined(ZM_RESIDUE_LUKS) || defined(ZM_RESIDUE_LOGIN)
Bytes hex_of(const uint8_t *bytes, size_t n) {
    std::string text(2 * n + 1, '\0');
    zemro_hex_encode(text.data(), bytes, n);
    return of(text.data(), 2 * n);
}
#endif

#if defined(ZM_RESIDUE_LUKS)
// The cryptsetup plug-in's passphrase from the token's answer and a PIN:
// what it derives on the way (the PIN's hash, the PBKDF2 text as key, the
// PBKDF2 key) and their hex forms are computed here, outside the scan.
zm::luks::TokenRecord luks_record;
char luks_passphrase[zm::luks::kPassphraseSize + 1];

void luks_cases(std::vector<Case> &all) {
    const std::string json =
        "{\"type\":\"zemro\",\"keyslots\":[\"1\"],\"zemro_serial\":1,\"zemro_slot\":2,"
        "\"zemro_challenge\":\"" +
        std::string(62, '5') +
        "a5\",\"zemro_pin\":true,\"zemro_kdf\":\"pbkdf2-sha256\","
        "\"zemro_iterations\":1000,\"zemro_salt\":\"" +
        std::string(32, '7') + "\"}";
    if (zm::luks::parse_token(json.data(), json.size(), luks_record) != nullptr) return;
    const size_t pin_size = std::strlen(io.passphrase);
    uint8_t pin_hash[32];
    SHA256Context sha;
    SHA256Reset(&sha);
    SHA256Input(&sha, reinterpret_cast<const uint8_t *>(io.passphrase), unsigned(pin_size));
    SHA256Result(&sha, pin_hash);
    std::string text(2 * 20 + 2 * 32 + 1, '\0');
    zemro_hex_encode(text.data(), io.answer, 20);
    zemro_hex_encode(text.data() + 40, pin_hash, 32);
    uint8_t derived[32];
    zm_pbkdf2(text.c_str(), luks_record.salt.data(), luks_record.salt_size, 1000, derived,
              sizeof derived, &kSha256Prf);

    std::vector<Needle> n = {
        {"answer", of(io.answer, 20)},          {"answer hex", hex_of(io.answer, 20)},
        {"PIN", of(io.passphrase, pin_size)},   {"PIN hash", of(pin_hash, 32)},
        {"PIN hash hex", hex_of(pin_hash, 32)}, {"derived key", of(derived, 32)},
        {"passphrase", hex_of(derived, 32)}};
    hmac_needles(n, SHA256, reinterpret_cast<const uint8_t *>(text.data()), text.size() - 1);
    add_paths(
        all, "luks_derive_passphrase", zm::sha::sha256_choice(),
        [] {
            zm::luks::derive_passphrase(luks_record, io.answer, io.passphrase,
                                        std::strlen(io.passphrase), luks_passphrase);
        },
        n);
}
#endif

#if defined(ZM_RESIDUE_LOGIN)
// The PAM module's hash of the token's answer, as a login checks it
// (answer_matches) and as a rolled record takes it (set_hash): the answer,
// its hex (PBKDF2's text, HMAC's key) and the hash are computed here,
// outside the scan.
zm::login::LoginRecord login_record, login_rolled;
bool login_matched = false;

void login_cases(std::vector<Case> &all) {
    login_record.iterations = 1000;
    login_record.salt_size = zm::login::kEnrolSaltSize;
    fill(login_record.salt.data(), login_record.salt_size, 19, 77);
    const Bytes hex = hex_of(io.answer, zm::login::kAnswerSize);
    const std::string text(hex.begin(), hex.end());
    zm_pbkdf2(text.c_str(), login_record.salt.data(), login_record.salt_size,
              login_record.iterations, login_record.hash.data(), zm::login::kHashSize, &kSha256Prf);
    std::vector<Needle> n = {{"answer", of(io.answer, zm::login::kAnswerSize)},
                             {"answer hex", hex},
                             {"hash", of(login_record.hash.data(), zm::login::kHashSize)}};
    hmac_needles(n, SHA256, hex.data(), hex.size());

    const size_t first = all.size();
    add_paths(
        all, "login_answer_matches", zm::sha::sha256_choice(),
        [] { login_matched = zm::login::answer_matches(login_record, io.answer); }, n);
    add_paths(
        all, "login_set_hash", zm::sha::sha256_choice(),
        [] {
            login_rolled = login_record;
            login_rolled.hash = {};
            login_matched = zm::login::set_hash(login_rolled, io.answer) &&
                            login_rolled.hash == login_record.hash;
        },
        n);
    // Each went the whole way only when the hash came out right.
    for (size_t i = first; i < all.size(); ++i) all[i].completed = [] { return login_matched; };
}
#endif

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

#if defined(ZM_RESIDUE_TOKEN_PATHS)
    token_cases(all);
#endif
#if defined(ZM_RESIDUE_LUKS)
    luks_cases(all);
#endif
#if defined(ZM_RESIDUE_LOGIN)
    login_cases(all);
#endif
#if defined(__x86_64__)
    all.push_back({"lazy-binding", first_call_with_key_in_register,
                   {{"key in a vector register", of(io.key, 16)}}});
#endif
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
        const bool completed = !c.completed || c.completed();
        const bool ok = completed && (c.name == "control" ? !found.empty() : found.empty());
        const char *seen = !completed ? "stopped" : found.empty() ? "clean" : "leftovers";
        std::printf("%-40s %-9s %s\n", c.name.c_str(), seen, ok ? "ok" : "FAILED");
        for (const Leftover &l : found)
            std::printf("    %s, %zu bytes below the top\n", l.what.c_str(), l.depth);
        bad |= ok ? 0 : 1;
    }
#if !defined(ZM_RESIDUE_TOKEN_PATHS)
    std::puts("the token's write paths are not checked: built without them (no libusb.h)");
#endif
    std::puts(bad ? "stack residue check failed" : "stack residue check passed");
    return bad;
}
