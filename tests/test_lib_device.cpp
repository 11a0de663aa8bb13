// Device access: the family search, opening and preparing a token, report
// transfers with their claims, the status record and the USB ids.
#include "token_fixture.h"

#include "zemro_ids.h"

#include <array>

namespace {

using zmemu::Op;

constexpr std::array<int, 10> kPrimary = ZM_PRIMARY_PRODUCT_IDS;

// For the tests of what only the libusb backend does: claims, the kernel
// driver and the configuration (test_lib_hidapi.cpp has hidapi's side).
#define LIBUSB_ONLY() \
    if (kHidapi) GTEST_SKIP() << "libusb backend only"

class Device : public TokenTest {
protected:
    uint32_t serial_of(zm_key *key) {
        uint32_t serial = 0;
        EXPECT_EQ(zm_get_serial(key, 1, 0, &serial), 1);
        return serial;
    }
};

TEST_F(Device, OpenReadsTheStatusOnceWithTheInterfaceClaimedAroundIt) {
    LIBUSB_ONLY();
    start({"--token"}, false);
    key_ = zm_open_key(0);
    ASSERT_NE(key_, nullptr);
    const auto t = traffic();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(t[0].in);
    EXPECT_EQ(t[0].request_type, 0xA1);
    EXPECT_EQ(t[0].request, 0x01);
    EXPECT_EQ(t[0].value, 0x0300);
    EXPECT_EQ(t[0].index, 0);
    EXPECT_EQ(t[0].length, 8);
    const auto c = bus_->counters(0);
    EXPECT_EQ(c.of(Op::claim), 1u);
    EXPECT_EQ(c.of(Op::release), 1u);
    EXPECT_EQ(c.claims_held, 0u);
    EXPECT_EQ(zm_errno, 0);
    EXPECT_STREQ(zm_usb_strerror(), "Other/unknown error");  // 8 bytes moved
}

TEST_F(Device, IndexCountsWithinOneFamilyAtATime) {
    const std::string secondary = "--token=secondary";
    struct {
        std::vector<std::string> bus;
        int index;
        long serial;  // -1: no key
    } cases[] = {
        {{"--token", "--serial=1", "--token", "--serial=2"}, 1, kHidapi ? 1 : 2},
        {{"--token", "--serial=1", "--token", "--serial=2"}, 2, -1},
        {{"--token", "--serial=1"}, -1, -1},
        {{"--token=primary:9", "--serial=3"}, 0, 3},
        {{secondary, "--serial=4", "--token", "--serial=5"}, 0, 5},  // first family first
        {{"--token", "--serial=5", secondary, "--serial=4"}, 1, -1},
        {{secondary, "--serial=4"}, 0, 4},
        {{"--device=1d6b:0002", "--token", "--serial=6"}, 0, 6},
        {{"--device=1d6b:0002"}, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bus[0] + " index " + std::to_string(c.index));
        start(c.bus, false);
        zm_errno = 77;
        key_ = zm_open_key(c.index);
        if (c.serial < 0) {
            EXPECT_EQ(key_, nullptr);
            EXPECT_EQ(zm_errno, ZM_ERR_NO_KEY);
        } else {
            ASSERT_NE(key_, nullptr);
            // The second family's search starts from a clean code.
            EXPECT_EQ(zm_errno, c.bus[0] == secondary && c.bus.size() == 2 ? 0 : 77);
            EXPECT_EQ(serial_of(key_), static_cast<uint32_t>(c.serial));
        }
        stop();
    }
}

TEST_F(Device, KernelDriverIsDetachedWhileOpenAndReattachedOnClose) {
    LIBUSB_ONLY();
    start({"--token", "--kernel-driver"}, false);
    key_ = zm_open_key(0);
    ASSERT_NE(key_, nullptr);
    EXPECT_FALSE(bus_->counters(0).driver_bound);
    EXPECT_EQ(bus_->counters(0).of(Op::detach), 1u);
    EXPECT_EQ(zm_close_key(key_), 1);
    key_ = nullptr;
    ASSERT_TRUE(bus_->wait_closed());
    EXPECT_TRUE(bus_->counters(0).driver_bound);
}

TEST_F(Device, ConfigurationIsSetOnlyWhenTheDriverStepAllows) {
    LIBUSB_ONLY();
    struct {
        std::vector<std::string> bus;
        unsigned setconfig;
    } cases[] = {
        {{"--token", "--unconfigured"}, 1},
        {{"--token"}, 0},
        {{"--token", "--unconfigured", "--fail=getdriver:1:EIO"}, 0},
        {{"--token", "--unconfigured", "--kernel-driver", "--fail=detach:1:EINVAL"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bus.back());
        start(c.bus, false);
        key_ = zm_open_key(0);
        ASSERT_NE(key_, nullptr);  // none of these steps fails the open
        EXPECT_EQ(bus_->counters(0).of(Op::setconfig), c.setconfig);
        stop();
    }
}

// The close cannot hide why the open failed, not even when the driver
// does not go back.
TEST_F(Device, FailedStatusReadClosesTheTokenAndKeepsItsCode) {
    LIBUSB_ONLY();
    struct {
        const char *attach;
        bool bound_after;
    } cases[] = {{"--fail=attach:2:EBUSY", true}, {"--fail=attach:1:EBUSY", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attach);
        start({"--token", "--kernel-driver", "--fail=transfer:1:EPIPE", c.attach}, false);
        EXPECT_EQ(zm_open_key(0), nullptr);
        EXPECT_EQ(zm_errno, ZM_ERR_USB);
        EXPECT_STREQ(zm_usb_strerror(), "Pipe error");
        ASSERT_TRUE(bus_->wait_closed());
        EXPECT_EQ(bus_->counters(0).driver_bound, c.bound_after);
        EXPECT_EQ(bus_->counters(0).of(Op::attach), 1u);
        stop();
    }
}

// The close hands the driver back and closes the handle on every path; it
// fails only when a driver that should go back does not.
TEST_F(Device, CloseReportsADriverThatCannotBePutBack) {
    LIBUSB_ONLY();  // hidapi leaves the driver bound and has none to put back
    struct {
        std::vector<std::string> bus;
        int ok;
        const char *usb_text;  // after a failed close
        bool bound_after;
    } cases[] = {
        {{"--token", "--kernel-driver"}, 1, nullptr, true},
        {{"--token"}, 1, nullptr, false},  // no driver to put back
        {{"--token", "--kernel-driver", "--fail=attach:1:EBUSY"}, 0, "Resource busy", false},
        {{"--token", "--fail=attach:1:EINVAL"}, 0, "Invalid parameter", false},
        {{"--token", "--kernel-driver", "--fail=attach:1:ENODEV"}, 1, nullptr, false},
        {{"--token", "--kernel-driver", "--unplug=2"}, 1, nullptr, false},  // the token is gone
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bus.back());
        start(c.bus);
        zm_status status;
        (void)zm_get_status(key_, &status);  // transfer 2
        zm_errno = 0;
        EXPECT_EQ(zm_close_key(key_), c.ok);
        key_ = nullptr;
        EXPECT_EQ(zm_errno, c.ok ? 0 : ZM_ERR_USB);
        if (c.usb_text != nullptr) {
            EXPECT_STREQ(zm_usb_strerror(), c.usb_text);
        }
        ASSERT_TRUE(bus_->wait_closed());  // the handle is closed all the same
        EXPECT_EQ(bus_->counters(0).driver_bound, c.bound_after);
        EXPECT_EQ(bus_->counters(0).of(Op::attach), 1u);
        stop();
    }
}

// A token that cannot be opened leaves the search to the second family:
// the caller sees what that search found.
TEST_F(Device, OpenRefused) {
    struct {
        const char *token;
        int error;
    } cases[] = {{"--token", ZM_ERR_NO_KEY}, {"--token=secondary", ZM_ERR_USB}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token);
        start({c.token, "--fail=open:1:ENODEV"}, false);
        expect_closed_ = false;  // the preload keeps a refused open's file
        EXPECT_EQ(zm_open_key(0), nullptr);
        EXPECT_EQ(zm_errno, c.error);
        stop();
    }
    EXPECT_STREQ(zm_usb_strerror(),
                 usb_text("No such device (it may have been disconnected)",
                          "Failed to open a device with path '/dev/hidraw0': No such file or "
                          "directory"));
}

struct TransferFault {
    const char *rule;
    bool read;  // a status read, or a reset report written
    int error;
    const char *libusb_text;
    const char *hidapi_text;  // null: hidapi makes no such call
};

TEST_F(Device, TransferFaultsAndTheirCodes) {
    const TransferFault cases[] = {
        {"--fail=claim:2:EBUSY", true, ZM_ERR_USB, "Resource busy", nullptr},
        {"--fail=claim:2:EBUSY", false, ZM_ERR_USB, "Resource busy", nullptr},
        {"--fail=release:2:EINVAL", true, ZM_ERR_USB, "Other/unknown error", nullptr},
        {"--fail=release:2:EINVAL", false, ZM_ERR_USB, "Other/unknown error", nullptr},
        {"--fail=transfer:2:EPROTO", true, ZM_ERR_USB, "Input/output error",
         "ioctl (GFEATURE): Protocol error"},
        {"--fail=transfer:2:EPROTO", false, ZM_ERR_USB, "Input/output error",
         "ioctl (SFEATURE): Protocol error"},
        {"--fail=transfer:2:EPIPE", false, ZM_ERR_USB, "Pipe error",
         "ioctl (SFEATURE): Broken pipe"},  // a stalled write
        {"--fail=transfer:2:ETIMEDOUT", false, ZM_ERR_USB, "Operation timed out",
         "ioctl (SFEATURE): Connection timed out"},
        // Writes are judged as reads: nothing moved, or part of a report.
        {"--short=2:0", true, ZM_ERR_NO_DATA, "Success (no error)", "Success"},
        {"--short=2:0", false, ZM_ERR_NO_DATA, "Success (no error)", "Success"},
        {"--short=2:1", false, ZM_ERR_WRONG_SIZE, "Other/unknown error", "Success"},
        {"--short=2:7", false, ZM_ERR_WRONG_SIZE, "Other/unknown error", "Success"},
        {"--unplug=2", true, ZM_ERR_USB, "No such device (it may have been disconnected)",
         "ioctl (GFEATURE): No such device"},
        {"--unplug=2", false, ZM_ERR_USB, "No such device (it may have been disconnected)",
         "ioctl (SFEATURE): No such device"},
    };
    for (const auto &c : cases) {
        if (kHidapi && c.hidapi_text == nullptr) continue;
        SCOPED_TRACE(std::string(c.rule) + (c.read ? " read" : " write"));
        start({"--token", c.rule});
        zm_status status;
        const int ok = c.read ? zm_get_status(key_, &status) : zm_force_key_update(key_);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(zm_errno, c.error);
        EXPECT_STREQ(zm_usb_strerror(), usb_text(c.libusb_text, c.hidapi_text));
        stop();
    }
}

// A report cut short is no report: the bytes missing from it would pass
// for bytes the token never sent.
TEST_F(Device, ShortReportsFail) {
    const std::string caps = "--capabilities=0c0102030405060708090a0b0c";  // two chunks
    struct {
        std::string rule;
        const char *call;
        int error;
    } cases[] = {
        {"--short=2:1", "status", ZM_ERR_WRONG_SIZE},
        {"--short=2:7", "status", ZM_ERR_WRONG_SIZE},
        {"--short=2:0", "status", ZM_ERR_NO_DATA},
        // Transfers after the open: 2 to 5 the frame, 6 the first chunk, 7
        // the second, 8 the report that ends the response.
        {"--short=2:4", "capabilities", ZM_ERR_WRONG_SIZE},
        {"--short=6:6", "capabilities", ZM_ERR_WRONG_SIZE},
        {"--short=7:1", "capabilities", ZM_ERR_WRONG_SIZE},
        {"--short=8:7", "capabilities", ZM_ERR_WRONG_SIZE},
        {"--short=7:0", "capabilities", ZM_ERR_NO_DATA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        start({"--token", caps, c.rule});
        zm_errno = 0;
        if (std::string(c.call) == "status") {
            std::array<uint8_t, 6> record;
            record.fill(0xEE);
            EXPECT_EQ(zm_get_status(key_, reinterpret_cast<zm_status *>(record.data())), 0);
            EXPECT_EQ(record, (std::array<uint8_t, 6>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
        } else {
            std::array<uint8_t, 64> buffer;
            unsigned int length = buffer.size();
            EXPECT_EQ(zm_get_capabilities(key_, 1, 0, buffer.data(), &length), 0);
            EXPECT_EQ(length, buffer.size());
        }
        EXPECT_EQ(zm_errno, c.error);
        stop();
    }
}

TEST_F(Device, ShortReportAtTheOpenFailsTheOpen) {
    start({"--token", "--short=1:6"}, false);
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_WRONG_SIZE);
    ASSERT_TRUE(bus_->wait_closed());
}

TEST_F(Device, ReadFromKeyCopiesBytesOneToSize) {
    start({"--token", "--version=4.3.2", "--pgm-seq=9", "--touch-level=770"});
    uint8_t buffer[8] = {};
    unsigned int count = 0;
    ASSERT_EQ(zm_read_from_key(key_, 0, buffer, 7, &count), 1);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 7),
              (std::vector<uint8_t>{4, 3, 2, 9, 0x02, 0x03, 0x00}));  // state byte last
    bus_->clear_log();
    EXPECT_EQ(zm_read_from_key(key_, 0, buffer, 8, &count), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_WRONG_SIZE);
    EXPECT_TRUE(traffic().empty());
}

TEST_F(Device, NullStatusRecordIsRefusedWithoutATransfer) {
    start({"--token"});
    EXPECT_EQ(zm_get_status(key_, nullptr), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_NO_STATUS);
    EXPECT_TRUE(traffic().empty());
}

TEST_F(Device, StatusRecordAndFirmwareCheck) {
    start({"--token", "--version=2.6.1", "--pgm-seq=200", "--touch-level=3"});
    zm_status *status = zmds_alloc();
    ASSERT_EQ(zm_get_status(key_, status), 1);
    EXPECT_EQ(zmds_version_major(status), 2);
    EXPECT_EQ(zmds_version_minor(status), 6);
    EXPECT_EQ(zmds_version_build(status), 1);
    EXPECT_EQ(zmds_pgm_seq(status), 200);
    EXPECT_EQ(zmds_touch_level(status), 3);
    zmds_free(status);
    EXPECT_EQ(zm_check_firmware_version(key_), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_FIRMWARE);
}

TEST_F(Device, VendorAndProductIds) {
    start({"--token=primary:4"});
    int vendor = 0, product = 0;
    ASSERT_EQ(zm_get_key_vid_pid(key_, &vendor, &product), 1);
    EXPECT_EQ(vendor, ZM_PRIMARY_VENDOR_ID);
    EXPECT_EQ(product, kPrimary[4]);
    EXPECT_TRUE(traffic().empty());
}

}  // namespace
