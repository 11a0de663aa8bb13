// Reads the first token's serial number, prints it in decimal and modhex,
// then runs an HMAC-SHA1 challenge-response in slot 1 and compares the
// token's answer with the library's own HMAC-SHA1 under the given key.
//   zemro_consumer [SLOT1_KEY_HEX]
// Prints "serial N modhex M hmac ok|differs"; exits 0 only with "ok".
#include <zemro.h>

#include <cstdio>
#include <cstring>

namespace {

int fail(const char *what) {
    if (zm_errno == ZM_ERR_USB)
        std::fprintf(stderr, "%s: USB error: %s\n", what, zm_usb_strerror());
    else
        std::fprintf(stderr, "%s: %s\n", what, zm_strerror(zm_errno));
    return 1;
}

int run(zm_key *key, const char *key_hex) {
    uint32_t serial = 0;
    if (!zm_get_serial(key, 1, 0, &serial)) return fail("zm_get_serial");
    const uint8_t bytes[4] = {uint8_t(serial >> 24), uint8_t(serial >> 16),
                              uint8_t(serial >> 8), uint8_t(serial)};
    char modhex[9];
    zemro_modhex_encode(modhex, bytes, sizeof bytes);

    const uint8_t challenge[] = {'c', 'o', 'n', 's', 'u', 'm', 'e', 'r'};
    uint8_t answer[64] = {};
    if (!zm_challenge_response(key, ZM_CMD_CHALLENGE20_1, 0, sizeof challenge, challenge,
                               sizeof answer, answer))
        return fail("zm_challenge_response");

    uint8_t secret[20] = {};
    zemro_hex_decode(secret, key_hex, sizeof secret);
    uint8_t expected[20];
    if (!zm_hmac_sha1(secret, sizeof secret, challenge, sizeof challenge, expected,
                      sizeof expected))
        return fail("zm_hmac_sha1");
    const bool same = std::memcmp(answer, expected, sizeof expected) == 0;
    std::printf("serial %u modhex %s hmac %s\n", static_cast<unsigned>(serial), modhex,
                same ? "ok" : "differs");
    return same ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const char *key_hex = argc > 1 ? argv[1] : "000102030405060708090a0b0c0d0e0f10111213";
    zm_errno = 0;
    if (!zm_init()) return fail("zm_init");
    int result = 1;
    if (zm_key *key = zm_open_key(0)) {
        result = run(key, key_hex);
        zm_close_key(key);
    } else {
        result = fail("zm_open_key");
    }
    zm_release();
    return result;
}
