// The hidraw route of an emulated token: its node comes and goes with the
// kernel driver, and its feature-report ioctls reach the same token as the
// usbfs route's control transfers.
#include "emulator.h"

#include <fcntl.h>
#include <libusb.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>

namespace {

bool exists(const char *path) { return access(path, F_OK) == 0; }

TEST(EmuHidraw, NodeFollowsTheKernelDriver) {
    zmemu::Bus bus({"--token", "--kernel-driver", "--token"});
    EXPECT_TRUE(exists("/dev/hidraw0"));
    EXPECT_FALSE(exists("/dev/hidraw1"));  // no driver, no hidraw
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle *h = nullptr;
    libusb_device **list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 2);
    ASSERT_EQ(libusb_open(list[0], &h), 0);
    ASSERT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    EXPECT_FALSE(exists("/dev/hidraw0"));
    ASSERT_EQ(libusb_attach_kernel_driver(h, 0), 0);
    EXPECT_TRUE(exists("/dev/hidraw128"));  // a new number, as Linux may give
    libusb_close(h);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

// An open rule refuses the hidraw node as it refuses the usbfs node: from
// the N-th open on (hidapi's HIDIOCGRDESCSIZE counts one), with the errno a
// real node gives: EACCES without access, a missing node, a directory.
TEST(EmuHidraw, OpenRulesRefuseTheNode) {
    const struct {
        const char *rule;
        int err;
    } cases[] = {
        {"--fail=open:1:EACCES", EACCES},
        {"--fail=open:2:EACCES", EACCES},
        {"--fail=open:1:ENODEV", ENOENT},
        {"--fail=open:2:EIO", EISDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        zmemu::Bus bus({"--token", "--kernel-driver", c.rule});
        if (zmemu::parse_options({c.rule}).devices[0].faults[0].nth == 2) {
            const int fd = open("/dev/hidraw0", O_RDWR);
            ASSERT_GE(fd, 0);
            int size = 0;
            EXPECT_EQ(ioctl(fd, HIDIOCGRDESCSIZE, &size), 0);
            close(fd);
        }
        errno = 0;
        EXPECT_EQ(open("/dev/hidraw0", O_RDWR), -1);
        EXPECT_EQ(errno, c.err);
        // The device is still there to be listed, as a real one without access.
        EXPECT_TRUE(exists("/sys/class/hidraw/hidraw0"));
    }
}

// A device has interfaces, and so a HID driver and a hidraw node, only in
// a configuration.
TEST(EmuHidraw, UnconfiguredDeviceHasNoNode) {
    zmemu::Bus bus({"--token", "--kernel-driver", "--unconfigured"});
    EXPECT_FALSE(exists("/dev/hidraw0"));
    EXPECT_FALSE(exists("/sys/class/hidraw/hidraw0"));
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device **list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(libusb_open(list[0], &h), 0);
    ASSERT_EQ(libusb_set_configuration(h, 1), 0);
    EXPECT_TRUE(exists("/dev/hidraw0"));
    ASSERT_EQ(libusb_set_configuration(h, 0), 0);
    EXPECT_FALSE(exists("/dev/hidraw0"));
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);  // bound again when configured
    libusb_close(h);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

TEST(EmuHidraw, FeatureReportsReachTheTokenAndFaultsApply) {
    zmemu::Bus bus({"--token", "--kernel-driver", "--version=2.5.1", "--short=2:3",
                    "--fail=transfer:3:EPROTO", "--unplug=4"});
    const int fd = open("/dev/hidraw0", O_RDWR);
    ASSERT_GE(fd, 0);
    std::array<uint8_t, 9> r{};
    EXPECT_EQ(ioctl(fd, HIDIOCGFEATURE(9), r.data()), 9);
    // Report byte 0 (zero) behind the id byte, then the firmware version.
    EXPECT_EQ(r[2], 2);
    EXPECT_EQ(r[3], 5);
    EXPECT_EQ(r[4], 1);
    EXPECT_EQ(ioctl(fd, HIDIOCGFEATURE(9), r.data()), 4);  // short: id + 3 bytes
    EXPECT_EQ(ioctl(fd, HIDIOCSFEATURE(9), r.data()), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(ioctl(fd, HIDIOCGFEATURE(9), r.data()), -1);
    EXPECT_EQ(errno, ENODEV);
    close(fd);
    const auto log = bus.transfers(0);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].request_type, 0xA1);
    EXPECT_EQ(log[0].value, 0x0300);
    EXPECT_EQ(log[0].result, 8);
    EXPECT_EQ(log[1].result, 3);
    EXPECT_FALSE(log[2].in);
    EXPECT_EQ(log[2].result, -EPROTO);
    EXPECT_EQ(bus.counters(0).ioctls, 4u);
    EXPECT_FALSE(exists("/dev/hidraw0"));
    bus.wait_closed();
}

}  // namespace
