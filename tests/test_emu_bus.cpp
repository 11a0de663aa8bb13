// The emulated bus driven through the real libusb, in this process.
#include "emulator.h"

#include <libusb.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace {

using zmemu::Op;
using zmemu::Report;

// A bus, and libusb started after it (libusb reads the devices at start).
struct Session {
    zmemu::Bus bus;
    libusb_context *ctx = nullptr;
    libusb_device **list = nullptr;
    ssize_t count = 0;

    explicit Session(const std::vector<std::string> &words) : bus(words) {
        EXPECT_EQ(libusb_init(&ctx), 0);
        count = libusb_get_device_list(ctx, &list);
    }
    ~Session() {
        libusb_free_device_list(list, 1);
        libusb_exit(ctx);
    }
    int open(libusb_device_handle **handle, size_t index = 0) {
        return libusb_open(list[index], handle);
    }
    libusb_device_handle *open(size_t index = 0) {
        libusb_device_handle *handle = nullptr;
        EXPECT_EQ(open(&handle, index), 0);
        return handle;
    }
};

int get_report(libusb_device_handle *h, uint8_t *report, unsigned timeout_ms = 1000) {
    return libusb_control_transfer(h, 0xA1, 0x01, 0x0300, 0, report, 8, timeout_ms);
}

int set_report(libusb_device_handle *h, Report report) {
    return libusb_control_transfer(h, 0x21, 0x09, 0x0300, 0, report.data(), 8, 1000);
}

TEST(EmuBus, LibusbListsDevicesInTheGivenOrder) {
    // Twelve devices: more than nine, so that port names need two digits.
    Session s({"--token", "--device=abcd:0001", "--token=primary:3", "--token=secondary",
               "--device=0001:0002", "--token=primary:1", "--device=abcd:0003", "--token=primary:2",
               "--device=abcd:0004", "--token=primary:4", "--device=abcd:0005", "--token=primary:5"});
    ASSERT_EQ(s.count, 12);
    for (size_t i = 0; i < 12; ++i) {
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(s.list[i], &d), 0);
        EXPECT_EQ(d.idVendor, s.bus.vendor_id(i)) << i;
        EXPECT_EQ(d.idProduct, s.bus.product_id(i)) << i;
    }
}

TEST(EmuBus, ReportsTravelBothWaysAndAreLogged) {
    Session s({"--serial=258"});
    libusb_device_handle *h = s.open();
    ASSERT_TRUE(h);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    uint8_t status[8] = {};
    EXPECT_EQ(get_report(h, status), 8);
    EXPECT_EQ(Report(std::to_array(status)), (Report{0, 3, 4, 0, 7, 3, 0, 0}));
    // The serial command: chunks 0 and 9 of its frame, CRC 0x5B6B.
    Report first{0, 0, 0, 0, 0, 0, 0, 0x80};
    Report last{0, 0x10, 0x6B, 0x5B, 0, 0, 0, 0x89};
    EXPECT_EQ(set_report(h, first), 8);
    EXPECT_EQ(set_report(h, last), 8);
    uint8_t answer[8] = {};
    EXPECT_EQ(get_report(h, answer), 8);
    EXPECT_EQ(answer[2], 1);
    EXPECT_EQ(answer[3], 2);
    EXPECT_EQ(answer[7], 0x40);
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    libusb_close(h);

    EXPECT_EQ(s.bus.token(0).last_command, 0x10);
    auto log = s.bus.transfers(0);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], (zmemu::Transfer{true, 0xA1, 0x01, 0x0300, 0, 8, {0, 3, 4, 0, 7, 3, 0, 0}, 8}));
    EXPECT_EQ(log[1], (zmemu::Transfer{false, 0x21, 0x09, 0x0300, 0, 8, first, 8}));
    EXPECT_EQ(log[2], (zmemu::Transfer{false, 0x21, 0x09, 0x0300, 0, 8, last, 8}));
    EXPECT_EQ(log[3].data, Report(std::to_array(answer)));
    auto c = s.bus.counters(0);
    EXPECT_EQ(c.of(Op::open), 1u);
    EXPECT_EQ(c.of(Op::claim), 1u);
    EXPECT_EQ(c.of(Op::release), 1u);
    EXPECT_EQ(c.of(Op::transfer), 4u);
    s.bus.clear_log();
    EXPECT_TRUE(s.bus.transfers(0).empty());
}

TEST(EmuBus, KernelDriverIsDetachedAndAttachedAgain) {
    Session s({"--kernel-driver", "--token"});
    libusb_device_handle *h = s.open();
    ASSERT_TRUE(h);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    EXPECT_FALSE(s.bus.counters(0).driver_bound);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(s.bus.counters(0).claims_held, 1u);
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(h, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);  // usbfs holds it
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(h, 0), 0);
    libusb_close(h);
    auto c = s.bus.counters(0);
    EXPECT_TRUE(c.driver_bound);
    EXPECT_EQ(c.claims_held, 0u);
    EXPECT_EQ(c.of(Op::detach), 2u);
    EXPECT_EQ(c.of(Op::attach), 3u);

    // Without a kernel driver there is nothing to attach.
    libusb_device_handle *plain = s.open(1);
    EXPECT_EQ(libusb_kernel_driver_active(plain, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(plain, 0), LIBUSB_ERROR_NOT_FOUND);
    libusb_close(plain);
}

TEST(EmuBus, ClosingDropsTheClaim) {
    Session s({});
    libusb_device_handle *h = s.open();
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(s.bus.counters(0).open_files, 1u);
    libusb_close(h);  // still claimed
    ASSERT_TRUE(s.bus.wait_closed());
    EXPECT_EQ(s.bus.counters(0).open_files, 0u);
    EXPECT_EQ(s.bus.counters(0).claims_held, 0u);
}

TEST(EmuBus, UnconfiguredDeviceTakesConfigurationOne) {
    Session s({"--unconfigured"});
    libusb_device_handle *h = s.open();
    int configuration = -1;
    EXPECT_EQ(libusb_get_configuration(h, &configuration), 0);
    EXPECT_EQ(configuration, 0);
    EXPECT_EQ(libusb_set_configuration(h, 1), 0);
    EXPECT_EQ(libusb_get_configuration(h, &configuration), 0);
    EXPECT_EQ(configuration, 1);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(libusb_set_configuration(h, 1), LIBUSB_ERROR_BUSY);  // claimed
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    libusb_close(h);
    EXPECT_EQ(s.bus.counters(0).configuration, 1u);
    EXPECT_EQ(s.bus.counters(0).of(Op::setconfig), 2u);
}

TEST(EmuBus, FaultRulesFailTheChosenCalls) {
    using Call = std::function<int(libusb_device_handle *)>;
    Call claim = [](auto *h) {
        int r = libusb_claim_interface(h, 0);
        if (r == 0)
            libusb_release_interface(h, 0);
        return r;
    };
    Call release = [](auto *h) {
        libusb_claim_interface(h, 0);
        return libusb_release_interface(h, 0);
    };
    Call report = [](auto *h) {
        uint8_t r[8];
        return get_report(h, r);
    };
    Call driver = [](auto *h) { return libusb_kernel_driver_active(h, 0); };
    Call detach = [](auto *h) { return libusb_detach_kernel_driver(h, 0); };
    Call attach = [](auto *h) { return libusb_attach_kernel_driver(h, 0); };
    Call configure = [](auto *h) { return libusb_set_configuration(h, 1); };
    struct Case {
        std::vector<std::string> words;
        Call call;
        std::vector<int> results;  // of three calls in a row
    };
    const Case cases[] = {
        {{"--fail=claim:2:EBUSY"}, claim, {0, LIBUSB_ERROR_BUSY, 0}},
        {{"--fail=claim:2+:ENODEV"}, claim, {0, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE}},
        // libusb keeps the claim it could not release, so it claims no more.
        {{"--fail=release:1:EINVAL"}, release, {LIBUSB_ERROR_OTHER, 0, 0}},
        {{"--fail=transfer:1:EPIPE"}, report, {LIBUSB_ERROR_PIPE, 8, 8}},
        {{"--fail=transfer:2:EPROTO"}, report, {8, LIBUSB_ERROR_IO, 8}},
        {{"--fail=transfer:1:EIO"}, report, {LIBUSB_ERROR_IO, 8, 8}},
        {{"--fail=transfer:1:ENODEV"}, report, {LIBUSB_ERROR_NO_DEVICE, 8, 8}},
        {{"--kernel-driver", "--fail=getdriver:1:EIO"}, driver, {LIBUSB_ERROR_OTHER, 1, 1}},
        {{"--kernel-driver", "--fail=detach:1:EINVAL"}, detach,
         {LIBUSB_ERROR_INVALID_PARAM, 0, LIBUSB_ERROR_NOT_FOUND}},
        {{"--kernel-driver", "--fail=attach:1:EBUSY"}, attach, {LIBUSB_ERROR_BUSY, 0, 0}},
        {{"--fail=setconfig:1"}, configure, {LIBUSB_ERROR_BUSY, 0, 0}},
    };
    for (const auto &c : cases) {
        Session s(c.words);
        libusb_device_handle *h = s.open();
        ASSERT_TRUE(h);
        std::vector<int> results;
        for (int i = 0; i < 3; ++i)
            results.push_back(c.call(h));
        EXPECT_EQ(results, c.results) << c.words.back();
        libusb_close(h);
    }
}

TEST(EmuBus, ShortTransfersLeaveTheRestOfTheBuffer) {
    Session s({"--short=1:3", "--short=2:0"});
    libusb_device_handle *h = s.open();
    uint8_t r[8];
    std::fill_n(r, 8, 0xEE);
    EXPECT_EQ(get_report(h, r), 3);
    EXPECT_EQ(Report(std::to_array(r)), (Report{0, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    std::fill_n(r, 8, 0xEE);
    EXPECT_EQ(get_report(h, r), 0);
    EXPECT_EQ(r[0], 0xEE);
    EXPECT_EQ(get_report(h, r), 8);
    libusb_close(h);
}

TEST(EmuBus, UnpluggedDeviceFailsEveryCallAndCannotBeOpenedAgain) {
    Session s({"--unplug=2"});
    libusb_device_handle *h = s.open();
    uint8_t r[8];
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(get_report(h, r), 8);
    EXPECT_EQ(get_report(h, r), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_release_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_attach_kernel_driver(h, 0), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);
    EXPECT_EQ(s.open(&h), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(s.bus.counters(0).unplugged);
    EXPECT_EQ(s.bus.transfers(0).back().result, -ENODEV);
}

TEST(EmuBus, OpenFailsFromTheChosenOpenOn) {
    struct Case {
        const char *word;
        std::vector<int> results;
    };
    const Case cases[] = {
        {"--fail=open:2", {0, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE}},
        {"--fail=open:1:EIO", {LIBUSB_ERROR_IO, LIBUSB_ERROR_IO, LIBUSB_ERROR_IO}},
        {"--fail=open:3:EACCES", {0, 0, LIBUSB_ERROR_ACCESS}},
    };
    for (const auto &c : cases) {
        Session s({c.word});
        std::vector<int> results;
        for (int i = 0; i < 3; ++i) {
            libusb_device_handle *h = nullptr;
            results.push_back(s.open(&h));
            if (h)
                libusb_close(h);
        }
        EXPECT_EQ(results, c.results) << c.word;
    }
}

TEST(EmuBus, TransferNeverCompletedTimesOut) {
    Session s({"--fail=transfer:1:ETIMEDOUT"});
    libusb_device_handle *h = s.open();
    uint8_t r[8];
    EXPECT_EQ(get_report(h, r, 20), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(get_report(h, r), 8);  // the discarded URB is gone for good
    libusb_close(h);
    EXPECT_EQ(s.bus.transfers(0).front().result, -ETIMEDOUT);
}

TEST(EmuBus, PlainDeviceStallsReports) {
    Session s({"--device=abcd:1234"});
    libusb_device_handle *h = s.open();
    uint8_t r[8];
    EXPECT_EQ(get_report(h, r), LIBUSB_ERROR_PIPE);
    libusb_close(h);
    EXPECT_THROW(s.bus.token(0), std::out_of_range);
}

TEST(EmuBus, FreshBusesInARow) {
    for (unsigned i = 0; i < 20; ++i) {
        Session s({"--pgm-seq=" + std::to_string(i)});
        libusb_device_handle *h = s.open();
        ASSERT_TRUE(h);
        uint8_t r[8] = {};
        EXPECT_EQ(get_report(h, r), 8);
        EXPECT_EQ(r[4], i);
        libusb_close(h);
    }
}

}  // namespace
