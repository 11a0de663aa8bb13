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
