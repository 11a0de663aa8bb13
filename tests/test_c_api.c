/* The public header is plain C: this file is compiled as C11 and calls the
 * shared library through it. */
#include "zemro.h"

#include <stdio.h>
#include <string.h>

/* Decides both the closing line and the exit status of main. */
static int failures = 0;

/* Reports a failed check and carries on, so one run shows all the failures. */
static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    zm_slot_config config;
    char text[11];
    const uint8_t bytes[5] = {0x00, 0x01, 0x7f, 0x80, 0xff};

    /* These structs cross the library's boundary, so a C compiler must lay them out at exactly
       these sizes. */
    check(sizeof(zm_slot_config) == 52, "slot config is 52 bytes");
    check(sizeof(zm_access_code) == 6, "access code is 6 bytes");
    check(sizeof(zm_ndef_record) == 62, "NDEF record is 62 bytes");
    check(sizeof(zm_device_config) == 4, "device config is 4 bytes");
    check(sizeof(zm_scan_map) == 45, "scan map is 45 bytes");
    (void)config;

    /* Cleared first, so that the code checked next comes from the call under test. */
    zm_errno = 0;
    check(zm_strerror(ZM_ERR_NO_KEY) != NULL &&
              strcmp(zm_strerror(ZM_ERR_NO_KEY), "no zemro present") == 0,
          "error text");
    check(zmds_pgm_seq(NULL) == 0 && zm_errno == ZM_ERR_NO_STATUS, "null status record");
    zm_errno = 0;
    check(zm_close_key(zm_open_key(0)) == 1 && zm_errno == ZM_ERR_USB,
          "open before the start fails, and closing its null is harmless");
    check(ZM_CHALLENGE20_MIN_SIZE == 36 && ZM_CHALLENGE16_MIN_SIZE == 29 &&
              ZM_CAPABILITIES_MIN_SIZE == 15,
          "response buffer sizes");

    {
        zm_cancel_scope *scope = zm_cancel_scope_new();
        check(scope != NULL && zm_cancel_scope_enter(scope) == NULL, "a scope, entered");
        zm_cancel_scope_cancel(scope);
        zm_cancel_scope_clear(scope);
        /* Entering a scope returns the one it replaces: NULL the first time, the scope itself now.
           It is left before it is freed. */
        check(zm_cancel_scope_enter(NULL) == scope, "the scope, left");
        zm_cancel_scope_free(scope);
    }
    /* The second half pins the end of the table, so adding an error code means changing this
       check. */
    check(strcmp(zm_strerror(ZM_ERR_NOT_IDLE), "token stays in an earlier exchange") == 0 &&
              zm_strerror(ZM_ERR_NOT_IDLE + 1) == NULL,
          "error texts end at ZM_ERR_NOT_IDLE");

    /* Five bytes make ten letters and a NUL, which fills text exactly; 0x7f becomes "iv" and 0x80
       "jc". */
    zemro_modhex_encode(text, bytes, 5);
    check(strcmp(text, "cccbivjcvv") == 0, "modhex encode");
    check(zemro_crc16((const uint8_t *)"123456789", 9) == 0x6F91, "crc16");

    /* The whole program counts as one test, however many checks failed. */
    printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
    return failures != 0;
}
