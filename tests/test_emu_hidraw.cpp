// The hidraw route of an emulated token: its node comes and goes with the
// kernel driver, and its feature-report ioctls reach the same token as the
// usbfs route's control transfers.
#include "emu_session.h"

#include <fcntl.h>
#include <libusb.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#ifdef ZM_EMU_HIDAPI
#include <hidapi.h>
#endif

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool exists(const char *path) { return access(path, F_OK) == 0; }

TEST(EmuHidraw, NodeFollowsTheKernelDriver) {
    Session s({"--token", "--kernel-driver", "--token"});
    EXPECT_TRUE(exists("/dev/hidraw0"));
    EXPECT_FALSE(exists("/dev/hidraw1"));  // no driver, no hidraw
    ASSERT_EQ(s.count, 2);
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(s.open(&h), 0);
    ASSERT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    EXPECT_FALSE(exists("/dev/hidraw0"));
    ASSERT_EQ(libusb_attach_kernel_driver(h, 0), 0);
    EXPECT_TRUE(exists("/dev/hidraw128"));  // a new number, as Linux may give
    libusb_close(h);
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
    Session s({"--token", "--kernel-driver", "--unconfigured"});
    EXPECT_FALSE(exists("/dev/hidraw0"));
    EXPECT_FALSE(exists("/sys/class/hidraw/hidraw0"));
    ASSERT_EQ(s.count, 1);
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(s.open(&h), 0);
    ASSERT_EQ(libusb_set_configuration(h, 1), 0);
    EXPECT_TRUE(exists("/dev/hidraw0"));
    ASSERT_EQ(libusb_set_configuration(h, 0), 0);
    EXPECT_FALSE(exists("/dev/hidraw0"));
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);  // bound again when configured
    libusb_close(h);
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

// The hidraw node, the sysfs record and a GET_DESCRIPTOR through usbfs
// give the same report descriptor, the one the HID descriptor announces.
TEST(EmuHidraw, BothRoutesServeOneReportDescriptor) {
    Session s({"--token", "--kernel-driver", "--collections=4"});
    const int fd = open("/dev/hidraw0", O_RDWR);
    ASSERT_GE(fd, 0);
    int size = 0;
    ASSERT_EQ(ioctl(fd, HIDIOCGRDESCSIZE, &size), 0);
    hidraw_report_descriptor hidraw{};
    hidraw.size = uint32_t(size);
    ASSERT_EQ(ioctl(fd, HIDIOCGRDESC, &hidraw), 0);
    const std::vector<uint8_t> from_hidraw(hidraw.value, hidraw.value + size);
    // As Linux: no more than the size asked for, and the size stays.
    hidraw_report_descriptor part{};
    part.size = 5;
    ASSERT_EQ(ioctl(fd, HIDIOCGRDESC, &part), 0);
    EXPECT_EQ(part.size, 5u);
    EXPECT_EQ(std::vector<uint8_t>(part.value, part.value + 5),
              std::vector<uint8_t>(from_hidraw.begin(), from_hidraw.begin() + 5));
    EXPECT_EQ(part.value[5], 0);
    close(fd);

    std::ifstream record("/sys/class/hidraw/hidraw0/device/report_descriptor", std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(record), {}), from_hidraw);

    ASSERT_EQ(s.count, 1);
    libusb_device_handle *h = nullptr;
    ASSERT_EQ(s.open(&h), 0);
    std::array<uint8_t, 9> hid{};
    ASSERT_EQ(libusb_control_transfer(h, 0x81, 0x06, 0x2100, 0, hid.data(), 9, 1000), 9);
    std::vector<uint8_t> from_usbfs(256);
    const int n = libusb_control_transfer(h, 0x81, 0x06, 0x2200, 0, from_usbfs.data(),
                                          uint16_t(from_usbfs.size()), 1000);
    ASSERT_GT(n, 0);
    from_usbfs.resize(size_t(n));
    libusb_close(h);
    EXPECT_EQ(from_usbfs, from_hidraw);
    EXPECT_EQ(hid[7] | hid[8] << 8, size);
    EXPECT_EQ(size, 21 + 3 * 5);
    s.bus.wait_closed();
}

#ifdef ZM_EMU_HIDAPI
// hidapi lists a token once per top-level collection, all with the same
// path, and reads its strings from sysfs and the hid record.
TEST(EmuHidraw, HidapiListsEachCollectionWithTheStrings) {
    zmemu::Bus bus({"--token=1209:0001", "--kernel-driver", "--collections=3", "--serial=99",
                    "--token=1209:000f", "--kernel-driver", "--no-manufacturer",
                    "--product=Other", "--no-usb-serial"});
    ASSERT_EQ(hid_init(), 0);
    std::vector<std::string> seen;
    hid_device_info *all = hid_enumerate(0x1209, 0);
    for (const hid_device_info *d = all; d; d = d->next) {
        char line[256];
        std::snprintf(line, sizeof line, "%s %04x:%04x %04x:%04x '%ls' '%ls' '%ls' %04x",
                      d->path, d->vendor_id, d->product_id, d->usage_page, d->usage,
                      d->manufacturer_string ? d->manufacturer_string : L"(none)",
                      d->product_string ? d->product_string : L"(none)",
                      d->serial_number ? d->serial_number : L"(none)", d->release_number);
        seen.push_back(line);
    }
    hid_free_enumeration(all);
    hid_exit();
    // hidapi's order is the string order of the sysfs paths: the second
    // token sits on port 1-1, the first on 1-2.
    const std::vector<std::string> expected = {
        "/dev/hidraw1 1209:000f ff00:0001 '(none)' 'Other' '' 0340",
        "/dev/hidraw0 1209:0001 ff00:0001 'zmemu' 'Emulated Token' '99' 0340",
        "/dev/hidraw0 1209:0001 ff00:0002 'zmemu' 'Emulated Token' '99' 0340",
        "/dev/hidraw0 1209:0001 ff00:0003 'zmemu' 'Emulated Token' '99' 0340",
    };
    EXPECT_EQ(seen, expected);
}
#endif

}  // namespace
