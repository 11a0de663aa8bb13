// zm_emu_probe [INDEX]: a small libusb client for the launcher tests. Prints
// every USB device as "vvvv:pppp", in libusb's order; with INDEX it opens
// that device and prints one feature report read from it ("report: " and
// 16 hex digits). Exit status 0, or 1 with libusb's error name on stderr.
#include <libusb.h>

#include <cstdio>
#include <cstdlib>

static int failed(const char *what, int result) {
    std::fprintf(stderr, "%s: %s\n", what, libusb_error_name(result));
    return 1;
}

int main(int argc, char **argv) {
    libusb_context *ctx = nullptr;
    if (int r = libusb_init(&ctx))
        return failed("init", r);
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        std::printf("%04x:%04x\n", d.idVendor, d.idProduct);
    }
    int status = 0;
    if (argc > 1) {
        long index = std::strtol(argv[1], nullptr, 10);
        libusb_device_handle *h = nullptr;
        unsigned char report[8] = {};
        int r = index < count ? libusb_open(list[index], &h) : LIBUSB_ERROR_NOT_FOUND;
        if (r == 0)
            r = libusb_control_transfer(h, 0xA1, 0x01, 0x0300, 0, report, 8, 1000);
        if (r == 8) {
            std::printf("report: ");
            for (unsigned char b : report)
                std::printf("%02x", b);
            std::printf("\n");
        } else {
            status = failed("report", r < 0 ? r : LIBUSB_ERROR_IO);
        }
        if (h)
            libusb_close(h);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return status;
}
