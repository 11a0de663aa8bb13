/* A program that brings its own functions under the library's digest names,
 * as programs that embed the RFC reference code do. The library's own calls
 * must still reach the library's functions: its HMAC-SHA1 and PBKDF2 give
 * the published answers whatever the program defines. */
#include "zemro.h"

#include <stdio.h>
#include <string.h>

static int impostor_calls;

/* Each impostor answers with garbage and counts; the program's own calls
 * reach these, the library's must not. */
int hmac(SHAversion whichSha, const unsigned char *text, int text_len,
         const unsigned char *key, int key_len, uint8_t digest[USHAMaxHashSize]) {
    (void)whichSha, (void)text, (void)text_len, (void)key, (void)key_len;
    memset(digest, 0xAB, USHAMaxHashSize);
    ++impostor_calls;
    return shaSuccess;
}

int hmacReset(HMACContext *context, SHAversion whichSha, const unsigned char *key,
              int key_len) {
    (void)whichSha, (void)key, (void)key_len;
    memset(context, 0, sizeof *context);
    ++impostor_calls;
    return shaSuccess;
}

int SHA1Input(SHA1Context *context, const uint8_t *bytes, unsigned int bytecount) {
    (void)context, (void)bytes, (void)bytecount;
    ++impostor_calls;
    return shaSuccess;
}

int SHA1Result(SHA1Context *context, uint8_t Message_Digest[SHA1HashSize]) {
    (void)context;
    memset(Message_Digest, 0xCD, SHA1HashSize);
    ++impostor_calls;
    return shaSuccess;
}

static int failures;

static void expect_hex(const char *what, const uint8_t *bytes, size_t n, const char *hex) {
    char text[2 * 64 + 1];
    zemro_hex_encode(text, bytes, n);
    if (strcmp(text, hex) != 0) {
        printf("%s: got %s, want %s\n", what, text, hex);
        ++failures;
    }
}

int main(void) {
    /* RFC 2202, HMAC-SHA1 test cases 1 and 2. */
    uint8_t key1[20], mac[20];
    memset(key1, 0x0b, sizeof key1);
    if (!zm_hmac_sha1(key1, sizeof key1, (const uint8_t *)"Hi There", 8, mac, sizeof mac))
        ++failures;
    expect_hex("RFC 2202 case 1", mac, 20, "b617318655057264e28bc0b6fb378c8ef146be00");
    if (!zm_hmac_sha1((const uint8_t *)"Jefe", 4,
                      (const uint8_t *)"what do ya want for nothing?", 28, mac, sizeof mac))
        ++failures;
    expect_hex("RFC 2202 case 2", mac, 20, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");

    /* RFC 6070, PBKDF2-HMAC-SHA1 cases 1 and 2. */
    const zm_prf_desc prf = {20, zm_hmac_sha1};
    uint8_t dk[20];
    if (!zm_pbkdf2("password", (const uint8_t *)"salt", 4, 1, dk, sizeof dk, &prf)) ++failures;
    expect_hex("RFC 6070 c=1", dk, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6");
    if (!zm_pbkdf2("password", (const uint8_t *)"salt", 4, 2, dk, sizeof dk, &prf)) ++failures;
    expect_hex("RFC 6070 c=2", dk, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");

    /* The program's own calls do reach its own functions. */
    uint8_t digest[USHAMaxHashSize];
    hmac(SHA1, (const unsigned char *)"x", 1, key1, 20, digest);
    if (impostor_calls != 1) {
        printf("the library called the program's functions %d times\n", impostor_calls - 1);
        ++failures;
    }
    if (failures == 0) printf("library calls bound to the library\n");
    return failures == 0 ? 0 : 1;
}
