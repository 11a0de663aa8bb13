// Hex and modhex decoding, the two predicates and token-text parsing over
// arbitrary text. Input: one byte of destination size, sixteen key bytes,
// then the text (up to its first NUL). Every decode is compared with a
// reference decoding written here in another shape (pad to even length,
// then pair up), and zemro_parse with OpenSSL's AES-128 over that, on every
// AES path this CPU runs, pinned in turn (as the digest target walks the
// SHA paths).
#include "codec/aes_impl.h"
#include "fuzz_support.h"
#include "zemro.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>

namespace {

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kModhex = "cbdefghijklnrtuv";

// Text of L characters into S bytes: the digits right-aligned (a zero digit
// in front of an odd-length text), foreign characters 0, the rest zero.
std::vector<uint8_t> reference_decode(std::string_view text, size_t size,
                                      std::string_view alphabet) {
    std::vector<uint8_t> digits;
    if (text.size() % 2 != 0) digits.push_back(0);
    for (char c : text) {
        const size_t at = alphabet.find(c);
        digits.push_back(at == std::string_view::npos ? 0 : static_cast<uint8_t>(at));
    }
    std::vector<uint8_t> out(size, 0);
    for (size_t i = 0; i < size && 2 * i + 1 < digits.size(); ++i)
        out[i] = static_cast<uint8_t>(digits[2 * i] << 4 | digits[2 * i + 1]);
    return out;
}

bool all_in(std::string_view text, std::string_view alphabet) {
    return text.find_first_not_of(alphabet) == std::string_view::npos;
}

void aes128_decrypt_block(const uint8_t *key, uint8_t *block) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    uint8_t out[32];
    FUZZ_CHECK(ctx != nullptr &&
                   EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
                   EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                   EVP_DecryptUpdate(ctx, out, &n, block, 16) == 1 && n == 16,
               "OpenSSL AES failed");
    EVP_CIPHER_CTX_free(ctx);
    std::memcpy(block, out, 16);
}

using Decoder = void (*)(uint8_t *, const char *, size_t);
using Encoder = void (*)(char *, const uint8_t *, size_t);
using Predicate = int (*)(const char *);

struct Alphabet {
    const char *name;
    std::string_view letters;
    Decoder decode;
    Encoder encode;
    Predicate in_alphabet;
};

const Alphabet kAlphabets[] = {
    {"hex", kHex, zemro_hex_decode, zemro_hex_encode, zemro_hex_p},
    {"modhex", kModhex, zemro_modhex_decode, zemro_modhex_encode, zemro_modhex_p},
};

void check_alphabet(const Alphabet &a, const char *text, size_t size,
                    const std::vector<uint8_t> &raw) {
    const std::string_view view(text);

    // Decoding: the reference bytes, whatever the buffer held, and not one
    // byte outside the buffer (a size of 0 touches nothing).
    fuzz::Guarded dst(size, 0x5A);
    a.decode(dst.data(), text, size);
    FUZZ_CHECK(dst.intact(), "%s decode wrote outside %zu bytes", a.name, size);
    const std::vector<uint8_t> expected =
        size == 0 ? std::vector<uint8_t>{} : reference_decode(view, size, a.letters);
    FUZZ_CHECK(dst.contents() == expected, "%s decode of \"%s\" into %zu: %s, expected %s", a.name,
               text, size, fuzz::hex(dst.contents()).c_str(), fuzz::hex(expected).c_str());

    FUZZ_CHECK(a.in_alphabet(text) == (all_in(view, a.letters) ? 1 : 0), "%s predicate of \"%s\"",
               a.name, text);

    // Encoding the raw input: 2n letters of the alphabet and a NUL, in an
    // exact-size buffer, which decode back to the input.
    const std::unique_ptr<char[]> encoded(new char[2 * raw.size() + 1]);
    a.encode(encoded.get(), raw.data(), raw.size());
    const std::string_view enc(encoded.get());
    FUZZ_CHECK(enc.size() == 2 * raw.size() && all_in(enc, a.letters), "%s encode", a.name);
    fuzz::Guarded back(raw.size());
    a.decode(back.data(), encoded.get(), raw.size());
    FUZZ_CHECK(back.intact() && back.contents() == raw, "%s round trip", a.name);
}

// Token text on the pinned AES path: the first 16 bytes of the modhex
// reading, deciphered, and back.
void check_token_text(const char *path, const char *text,
                      const std::vector<uint8_t> &key_bytes) {
    fuzz::Guarded key(16, 0);
    std::copy(key_bytes.begin(), key_bytes.end(), key.data());
    const std::vector<uint8_t> key_before = key.contents();
    fuzz::Guarded block(16, 0x77);
    zemro_parse(text, key.data(), block.data());
    FUZZ_CHECK(block.intact() && key.contents() == key_before, "%s: zemro_parse wrote outside",
               path);
    std::vector<uint8_t> expected = reference_decode(text, 16, kModhex);
    aes128_decrypt_block(key.data(), expected.data());
    FUZZ_CHECK(block.contents() == expected, "%s: zemro_parse: %s, expected %s",
               path, fuzz::hex(block.contents()).c_str(), fuzz::hex(expected).c_str());

    // And back: generating text from the block and parsing it restores it.
    const std::vector<uint8_t> plain = block.contents();
    fuzz::Guarded token_text(33);
    zemro_generate(block.data(), key.data(), reinterpret_cast<char *>(token_text.data()));
    FUZZ_CHECK(token_text.intact() && token_text.data()[32] == '\0', "%s: zemro_generate text",
               path);
    fuzz::Guarded again(16);
    zemro_parse(reinterpret_cast<const char *>(token_text.data()), key.data(), again.data());
    FUZZ_CHECK(again.contents() == plain, "%s: generate then parse", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    const size_t dst_size = in.u8() % 40;
    const std::vector<uint8_t> key_bytes = in.bytes(16);
    const std::vector<uint8_t> raw = in.rest();
    const std::unique_ptr<char[]> text = fuzz::exact_text(raw);

    for (const Alphabet &a : kAlphabets) check_alphabet(a, text.get(), dst_size, raw);

    for (const auto &impl : zm::aes::encrypt_choice().table()) {
        if (!impl.usable()) continue;
        zm::aes::encrypt_choice().select(impl.name);
        zm::aes::decrypt_choice().select(impl.name);
        check_token_text(impl.name, text.get(), key_bytes);
    }
    zm::aes::encrypt_choice().select(nullptr);
    zm::aes::decrypt_choice().select(nullptr);
    return 0;
}
