// zm_emu_probe: a small client for the launcher tests to run under zmemu.
//   zm_emu_probe [DEVICE [REPORT...]]
//     prints every USB device as "vvvv:pppp", in libusb's order; with DEVICE
//     (an index into that list, or a hidraw node such as /dev/hidraw0) it
//     sends each REPORT (16 hex digits) as a feature report, then prints one
//     report read from the device ("report: " and 16 hex digits).
//   zm_emu_probe --fds
//     prints the descriptors it was started with, e.g. "0 1 2".
//   zm_emu_probe --hotplug N
//     prints libusb's hotplug events ("arrived vvvv:pppp", "left vvvv:pppp"),
//     the devices present first, until N were seen or 20 s have passed.
// Exit status 0, or 1 with the failure on stderr.
#include <libusb.h>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int failed(const char *what, const char *why) {
    std::fprintf(stderr, "%s: %s\n", what, why);
    return 1;
}

int list_fds() {
    std::string fds;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            fds += (fds.empty() ? "" : " ") + std::to_string(fd);
    std::printf("%s\n", fds.c_str());
    return 0;
}

int on_hotplug(libusb_context *, libusb_device *device, libusb_hotplug_event event, void *seen) {
    libusb_device_descriptor d;
    libusb_get_device_descriptor(device, &d);
    std::printf("%s %04x:%04x\n", event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "arrived" : "left",
                d.idVendor, d.idProduct);
    std::fflush(stdout);
    ++*static_cast<int *>(seen);
    return 0;
}

int watch_hotplug(libusb_context *ctx, int wanted) {
    int seen = 0;
    libusb_hotplug_callback_handle handle;
    const auto events = libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                             LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    if (int r = libusb_hotplug_register_callback(
            ctx, events, LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, &seen, &handle))
        return failed("hotplug", libusb_error_name(r));
    for (int round = 0; round < 200 && seen < wanted; ++round) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    return seen >= wanted ? 0 : failed("hotplug", "too few events");
}

bool parse_report(const char *hex, unsigned char report[8]) {
    if (std::strlen(hex) != 16)
        return false;
    for (int i = 0; i < 8; ++i) {
        char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        char *end = nullptr;
        report[i] = static_cast<unsigned char>(std::strtoul(pair, &end, 16));
        if (*end != '\0')
            return false;
    }
    return true;
}

// One feature report each way, through libusb or a hidraw node.
struct Route {
    libusb_device_handle *usb = nullptr;
    int hidraw = -1;

    bool write(const unsigned char report[8]) const {
        if (usb)
            return libusb_control_transfer(usb, 0x21, 0x09, 0x0300, 0,
                                           const_cast<unsigned char *>(report), 8, 1000) == 8;
        unsigned char buffer[9] = {0};
        std::memcpy(buffer + 1, report, 8);
        return ioctl(hidraw, HIDIOCSFEATURE(9), buffer) == 9;
    }
    bool read(unsigned char report[8]) const {
        if (usb)
            return libusb_control_transfer(usb, 0xA1, 0x01, 0x0300, 0, report, 8, 1000) == 8;
        unsigned char buffer[9] = {0};
        if (ioctl(hidraw, HIDIOCGFEATURE(9), buffer) != 9)
            return false;
        std::memcpy(report, buffer + 1, 8);
        return true;
    }
};

int exchange(const Route &route, int count, char **reports) {
    unsigned char report[8];
    for (int i = 0; i < count; ++i) {
        if (!parse_report(reports[i], report))
            return failed("report", "expected 16 hex digits");
        if (!route.write(report))
            return failed("report", "not sent");
    }
    if (!route.read(report))
        return failed("report", "not read");
    std::printf("report: ");
    for (unsigned char b : report)
        std::printf("%02x", b);
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--fds") == 0)
        return list_fds();
    libusb_context *ctx = nullptr;
    if (int r = libusb_init(&ctx))
        return failed("init", libusb_error_name(r));
    int status = 0;
    if (argc == 3 && std::strcmp(argv[1], "--hotplug") == 0) {
        status = watch_hotplug(ctx, std::atoi(argv[2]));
        libusb_exit(ctx);
        return status;
    }
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        std::printf("%04x:%04x\n", d.idVendor, d.idProduct);
    }
    if (argc > 1) {
        Route route;
        if (std::strncmp(argv[1], "/dev/", 5) == 0) {
            route.hidraw = open(argv[1], O_RDWR | O_CLOEXEC);
            if (route.hidraw < 0)
                status = failed("open", std::strerror(errno));
        } else {
            long index = std::strtol(argv[1], nullptr, 10);
            int r = index < count ? libusb_open(list[index], &route.usb) : LIBUSB_ERROR_NOT_FOUND;
            if (r != 0)
                status = failed("open", libusb_error_name(r));
        }
        if (status == 0)
            status = exchange(route, argc - 2, argv + 2);
        if (route.usb)
            libusb_close(route.usb);
        if (route.hidraw >= 0)
            close(route.hidraw);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return status;
}
