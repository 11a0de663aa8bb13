/* Prints the serial number and firmware version of the first token found. */
#include <stdio.h>
#include <zemro.h>

static void report(const char *what)
{
    /* Reads zm_errno, so call it right after the failure, before another library call can change
       it. */
    if (zm_errno == ZM_ERR_USB)
        fprintf(stderr, "%s: USB error: %s\n", what, zm_usb_strerror());
    else
        fprintf(stderr, "%s: %s\n", what, zm_strerror(zm_errno));
}

int main(void)
{
    zm_key *key;
    zm_status *status;
    uint32_t serial;
    /* Stays 1 on every failure path; only printing both values sets it to 0. */
    int result = 1;

    zm_errno = 0;
    if (!zm_init()) {
        report("zm_init");
        return 1;
    }
    key = zm_open_key(0); /* the first token: index 0 */
    if (key == NULL) {
        report("zm_open_key");
    } else {
        status = zmds_alloc();
        /* The chain stops at the first failure, and the || keeps a NULL status from reaching
           zm_get_status. */
        if (!zm_get_serial(key, 1, 0, &serial))
            report("zm_get_serial");
        else if (status == NULL || !zm_get_status(key, status))
            report("zm_get_status");
        else {
            printf("serial %u, firmware %d.%d.%d\n", (unsigned int)serial,
                   zmds_version_major(status), zmds_version_minor(status),
                   zmds_version_build(status));
            result = 0;
        }
        zmds_free(status);
        zm_close_key(key);
    }
    /* Also runs when no key was opened, since zm_init succeeded; an open key is closed before
       this. */
    zm_release();
    return result;
}
