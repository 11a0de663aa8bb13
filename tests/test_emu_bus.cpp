// The emulated bus driven through the real libusb, in this process.
#include "emu_session.h"

#include <libusb.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>

namespace {

using zmemu::Op;
using zmemu::Report;

// Sends the HID GET_REPORT request for feature report id 0 on interface 0: 0xA1 is a class request
// to an interface with data coming in, and the high byte 3 of 0x0300 is the feature type. The
// result is the byte count or a negative libusb error, so a full report gives 8. The buffer must
// have room for 8 bytes.
int get_report(libusb_device_handle *h, uint8_t *report, unsigned timeout_ms = 1000) {
    return libusb_control_transfer(h, 0xA1, 0x01, 0x0300, 0, report, 8, timeout_ms);
}

// The outgoing counterpart, SET_REPORT. The report is taken by value because libusb wants a
// writable pointer even for data it only sends, and the caller's own copy stays as it was for
// comparing with the log later.
int set_report(libusb_device_handle *h, Report report) {
    return libusb_control_transfer(h, 0x21, 0x09, 0x0300, 0, report.data(), 8, 1000);
}

// Each of the twelve words adds one device. The vendor ids run abcd, 0001, abcd among the plain
// devices, so a list sorted by id would not match the bus's own order.
TEST(EmuBus, LibusbListsDevicesInTheGivenOrder) {
    // Twelve devices: more than nine, so that port names need two digits.
    Session s({"--token", "--device=abcd:0001", "--token=primary:3", "--token=secondary",
               "--device=0001:0002", "--token=primary:1", "--device=abcd:0003", "--token=primary:2",
               "--device=abcd:0004", "--token=primary:4", "--device=abcd:0005",
               "--token=primary:5"});
    // The loop reads s.list up to index 11, so a shorter list has to end the test here.
    ASSERT_EQ(s.count, 12);
    for (size_t i = 0; i < 12; ++i) {
        libusb_device_descriptor d;
        // The descriptor is read from the list entry, so no device has to be opened for this
        // check.
        ASSERT_EQ(libusb_get_device_descriptor(s.list[i], &d), 0);
        EXPECT_EQ(d.idVendor, s.bus.vendor_id(i)) << i;
        EXPECT_EQ(d.idProduct, s.bus.product_id(i)) << i;
    }
}

// One full exchange: read the status, send a command as two frame chunks, read its answer, then
// check that the bus logged the four transfers in that order with the same bytes.
TEST(EmuBus, ReportsTravelBothWaysAndAreLogged) {
    Session s({"--serial=258"});
    libusb_device_handle *h = s.open();
    ASSERT_TRUE(h);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    uint8_t status[8] = {};
    EXPECT_EQ(get_report(h, status), 8);
    // Byte 4 is 7 when no --pgm-seq is given; FreshBusesInARow sets that byte through the option.
    EXPECT_EQ(Report(std::to_array(status)), (Report{0, 3, 4, 0, 7, 3, 0, 0}));
    // The serial command: chunks 0 and 9 of its frame, CRC 0x5B6B.
    Report first{0, 0, 0, 0, 0, 0, 0, 0x80};
    // The last byte of a report is 0x80 plus the chunk number, and the other seven are frame
    // bytes. Chunk 9 therefore starts at frame offset 9 * 7 = 63: command 0x10 falls on offset 64
    // and the CRC on 65 and 66, low byte first. Chunks 1 to 8 are not sent, and the command is
    // answered all the same.
    Report last{0, 0x10, 0x6B, 0x5B, 0, 0, 0, 0x89};
    EXPECT_EQ(set_report(h, first), 8);
    EXPECT_EQ(set_report(h, last), 8);
    uint8_t answer[8] = {};
    EXPECT_EQ(get_report(h, answer), 8);
    // The serial comes high byte first: 258 is 0x0102, hence 1 and then 2.
    EXPECT_EQ(answer[2], 1);
    EXPECT_EQ(answer[3], 2);
    EXPECT_EQ(answer[7], 0x40);
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    libusb_close(h);

    EXPECT_EQ(s.bus.token(0).last_command, 0x10);
    auto log = s.bus.transfers(0);
    // The entries are indexed below, so a log of another length must stop the test first.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0],
              (zmemu::Transfer{true, 0xA1, 0x01, 0x0300, 0, 8, {0, 3, 4, 0, 7, 3, 0, 0}, 8}));
    // The fields are direction, the five setup values, the data and the result; the first is false
    // for data going out.
    EXPECT_EQ(log[1], (zmemu::Transfer{false, 0x21, 0x09, 0x0300, 0, 8, first, 8}));
    EXPECT_EQ(log[2], (zmemu::Transfer{false, 0x21, 0x09, 0x0300, 0, 8, last, 8}));
    // The answer was checked only in part above; here the log must hold the same eight bytes that
    // libusb handed over.
    EXPECT_EQ(log[3].data, Report(std::to_array(answer)));
    auto c = s.bus.counters(0);
    EXPECT_EQ(c.of(Op::open), 1u);
    EXPECT_EQ(c.of(Op::claim), 1u);
    EXPECT_EQ(c.of(Op::release), 1u);
    EXPECT_EQ(c.of(Op::transfer), 4u);
    s.bus.clear_log();
    EXPECT_TRUE(s.bus.transfers(0).empty());
}

// The driver option stands before --token, so it belongs to device 0, while --token adds device 1
// without a driver. Device 0 goes through detach, claim, release and attach twice, the second time
// with an attach tried too early.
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
    // The next expectation only means something while the claim is held, so a failed claim ends
    // the test.
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);  // usbfs holds it
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(h, 0), 0);
    libusb_close(h);
    auto c = s.bus.counters(0);
    EXPECT_TRUE(c.driver_bound);
    EXPECT_EQ(c.claims_held, 0u);
    EXPECT_EQ(c.of(Op::detach), 2u);
    // Refused calls count too: of the three attaches, the second failed because the interface was
    // claimed.
    EXPECT_EQ(c.of(Op::attach), 3u);

    // Without a kernel driver there is nothing to attach.
    libusb_device_handle *plain = s.open(1);
    EXPECT_EQ(libusb_kernel_driver_active(plain, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(plain, 0), LIBUSB_ERROR_NOT_FOUND);
    libusb_close(plain);
}

// The handle is closed without a release, so the claim can only go away through the close itself.
TEST(EmuBus, ClosingDropsTheClaim) {
    Session s({});
    libusb_device_handle *h = s.open();
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(s.bus.counters(0).open_files, 1u);
    libusb_close(h);  // still claimed
    // The counters are read after the bus has seen the close; without this wait they could still
    // show the open file.
    ASSERT_TRUE(s.bus.wait_closed());
    EXPECT_EQ(s.bus.counters(0).open_files, 0u);
    EXPECT_EQ(s.bus.counters(0).claims_held, 0u);
}

TEST(EmuBus, UnconfiguredDeviceTakesConfigurationOne) {
    Session s({"--unconfigured"});
    libusb_device_handle *h = s.open();
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int configuration = -1;
    EXPECT_EQ(libusb_get_configuration(h, &configuration), 0);
    EXPECT_EQ(configuration, 0);
    EXPECT_EQ(libusb_set_configuration(h, 1), 0);
    EXPECT_EQ(libusb_get_configuration(h, &configuration), 0);
    EXPECT_EQ(configuration, 1);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    // Even setting the configuration that is already active is refused while an interface is
    // claimed. The refused call still counts, which makes the setconfig total below 2.
    EXPECT_EQ(libusb_set_configuration(h, 1), LIBUSB_ERROR_BUSY);  // claimed
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    libusb_close(h);
    EXPECT_EQ(s.bus.counters(0).configuration, 1u);
    EXPECT_EQ(s.bus.counters(0).of(Op::setconfig), 2u);
}

// A rule reads operation, number of the call counted from 1, and error. A plain number fails that
// one call, and a plus sign after it fails the later ones as well: claim:2 gives 0, busy, 0, while
// claim:2+ goes on failing. Each case makes the same call three times on one handle to show where
// the fault starts and ends.
TEST(EmuBus, FaultRulesFailTheChosenCalls) {
    using Call = std::function<int(libusb_device_handle *)>;
    // The release after a success is needed: libusb remembers the claim and would answer a second
    // one itself, so the rule's count on the bus would not move on. After a failure there is
    // nothing to release.
    Call claim = [](auto *h) {
        int r = libusb_claim_interface(h, 0);
        if (r == 0)
            libusb_release_interface(h, 0);
        return r;
    };
    // Only the release result counts here. The claim's result is dropped, since after a failed
    // release libusb still holds the interface as claimed.
    Call release = [](auto *h) {
        libusb_claim_interface(h, 0);
        return libusb_release_interface(h, 0);
    };
    Call report = [](auto *h) {
        uint8_t r[8];
        return get_report(h, r);
    };
    Call driver = [](auto *h) { return libusb_kernel_driver_active(h, 0); };
    // Nothing attaches the driver again between calls. With detach:1 the first call fails and
    // leaves it bound, the second detaches it, and the third finds none.
    Call detach = [](auto *h) { return libusb_detach_kernel_driver(h, 0); };
    // The driver is bound from the start and stays so, and the calls after the failed one still
    // return 0.
    Call attach = [](auto *h) { return libusb_attach_kernel_driver(h, 0); };
    // The setconfig rule names no error, and the call then fails with the busy error.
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
        // A new bus for each case starts the call counts at 1 again.
        Session s(c.words);
        libusb_device_handle *h = s.open();
        ASSERT_TRUE(h);
        std::vector<int> results;
        for (int i = 0; i < 3; ++i)
            results.push_back(c.call(h));
        // The fault rule is the last word in each case, so it names the failing one.
        EXPECT_EQ(results, c.results) << c.words.back();
        libusb_close(h);
    }
}

// A short rule gives the number of the transfer and the bytes to deliver. The buffer is filled
// with 0xEE before each short read, so bytes that were not delivered can be told from zeros in the
// report. The third read has no rule and is full again.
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

// The number counts transfers only: open and claim come first and do not use it up, the first
// report passes, and the second finds the device gone. Unlike a transfer rule with ENODEV, which
// fails one call, this state stays, also for release, attach and a new open.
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
    // This form of open returns the libusb error instead of only a handle, so the reason for the
    // failure can be checked.
    EXPECT_EQ(s.open(&h), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(s.bus.counters(0).unplugged);
    // The log keeps the negative errno of the failed transfer, not the libusb code.
    EXPECT_EQ(s.bus.transfers(0).back().result, -ENODEV);
}

// For open, a plain number already means from that open on, without a plus sign: open:2 gives 0
// and then two failures. With no error named, the failure is that of a missing device.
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
            // Set to null for each try, so that only a handle from a successful open is closed.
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
    // The rule leaves the transfer pending, so the call ends by libusb's own timeout; 20 ms keeps
    // the test quick.
    EXPECT_EQ(get_report(h, r, 20), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(get_report(h, r), 8);  // the discarded URB is gone for good
    libusb_close(h);
    EXPECT_EQ(s.bus.transfers(0).front().result, -ETIMEDOUT);
}

// A device added with --device has no token behind it: reports stall, and asking the bus for its
// token throws.
TEST(EmuBus, PlainDeviceStallsReports) {
    Session s({"--device=abcd:1234"});
    libusb_device_handle *h = s.open();
    uint8_t r[8];
    EXPECT_EQ(get_report(h, r), LIBUSB_ERROR_PIPE);
    libusb_close(h);
    EXPECT_THROW(s.bus.token(0), std::out_of_range);
}

// A string descriptor, written out from a UTF-16 literal.
std::vector<uint8_t> string_descriptor(std::u16string_view text) {
    // The first byte is the length of the whole descriptor, two header bytes and two for each
    // UTF-16 unit, and 0x03 is the string type. "Emulated Token" has 14 units, so it gives 30. The
    // length has to fit one byte, which allows 126 units at most. A character outside the basic
    // plane takes two units.
    std::vector<uint8_t> d{uint8_t(2 + 2 * text.size()), 0x03};
    for (char16_t u : text) {
        // USB sends each unit low byte first.
        d.push_back(uint8_t(u & 0xFF));
        d.push_back(uint8_t(u >> 8));
    }
    return d;
}

// These 21 bytes are the descriptor for a single collection. Their count must agree with the
// length in the HID descriptor, and each further collection adds five bytes.
const std::vector<uint8_t> kReportDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x95, 0x08, 0x09, 0x01, 0xB1, 0x02, 0xC0};

// Joins descriptors for the expected answers. The left side is a copy, so shared constants such as
// kReportDescriptor are not changed.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One control request and what the device answers: the bytes of its data
// stage, or a stall (none).
struct Step {
    // The top bit gives the direction: set means the data comes from the device.
    uint8_t type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    // The most the host will take; an answer may be shorter, and a longer one is cut to this.
    uint16_t length;
    std::optional<std::vector<uint8_t>> answer;
};
using Bytes = std::vector<uint8_t>;
// Holds no value, which run_steps takes as a stall.
const std::optional<Bytes> kStall;
// Holds a value, an empty one, so it means success without data. It must not be confused with
// kStall, which holds none.
const Bytes kAck;

// Runs the steps in order on one device; a step's answer is compared in
// full, so a reply longer than expected shows as well.
void run_steps(const std::vector<std::string> &words, const std::vector<Step> &steps) {
    // One session and one handle serve all the steps, so a later step sees what an earlier one
    // changed, such as a halted endpoint.
    Session s(words);
    libusb_device_handle *h = s.open();
    ASSERT_TRUE(h);
    for (const Step &step : steps) {
        SCOPED_TRACE(zmemu::to_string(zmemu::Transfer{
            bool(step.type & 0x80), step.type, step.request, step.value, step.index, step.length}));
        // Filled with 0xEE so that bytes the device did not write do not pass for zeros.
        std::vector<uint8_t> data(step.length, 0xEE);
        int r = libusb_control_transfer(h, step.type, step.request, step.value, step.index,
                                        data.data(), step.length, 1000);
        if (!step.answer) {
            // A stalled control request does not block the pipe, so the next step can follow at
            // once.
            EXPECT_EQ(r, LIBUSB_ERROR_PIPE);
            continue;
        }
        // A negative result must not reach the resize below, where it would turn into a huge size.
        ASSERT_GE(r, 0) << libusb_error_name(r);
        if (step.type & 0x80) {
            data.resize(size_t(r));
            EXPECT_EQ(data, *step.answer);
        } else {
            // For outgoing steps the answer only says that the request succeeds; its bytes are not
            // compared.
            EXPECT_EQ(r, step.length);
        }
    }
    libusb_close(h);
}

// Expected answers are written out as raw bytes, so the table does not depend on the code that
// builds them. Multi-byte fields are low byte first: vendor 1209 appears as 0x09, 0x12.
TEST(EmuBus, StandardAndHidRequestsAreAnsweredOrStalled) {
    // The first byte is the length, 18. The 1, 2, 3 near the end are the string indexes for
    // manufacturer, product and serial; a string left out has index 0, as the later cases show.
    const Bytes device = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x09,
                          0x12, 0x01, 0x00, 0x40, 0x03, 1, 2, 3,  1};
    const Bytes hid = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 21, 0};
    // The total length 34 is the sum of the parts: 9 for the configuration, 9 for the interface, 9
    // for the HID descriptor and 7 for the endpoint. A change to one part has to change it too.
    const Bytes configuration = Bytes{9, 2, 34, 0, 1, 1, 0, 0x80, 50} +
                                Bytes{9, 4, 0, 0, 1, 3, 1, 1, 0} + hid +
                                Bytes{7, 5, 0x81, 3, 8, 0, 10};
    // Some numbers are derived. Three collections make a report descriptor of 21 + 2 * 5 = 31
    // bytes. Idle time is counted in units of 4 ms, so 125 is 500 ms. SET_IDLE has the time in the
    // high byte of its value and the report id in the low one, so 0x2000 is read back as 0x20 and
    // 0x2001 stalls. Requests for 255 bytes show the full length of an answer, and smaller ones
    // show that it is cut.
    const struct {
        const char *what;
        std::vector<std::string> words;
        std::vector<Step> steps;
    } cases[] = {
        {"status",
         {},
         {{0x80, 0x00, 0, 0, 2, Bytes{0, 0}},
          {0x81, 0x00, 0, 0, 2, Bytes{0, 0}},
          {0x81, 0x00, 0, 1, 2, kStall},  // no interface 1
          {0x82, 0x00, 0, 0x00, 2, Bytes{0, 0}},
          {0x82, 0x00, 0, 0x81, 2, Bytes{0, 0}},
          {0x82, 0x00, 0, 0x01, 2, kStall}}},
        {"halt of the interrupt endpoint",
         {},
         {{0x02, 0x03, 0, 0x81, 0, kAck},
          {0x82, 0x00, 0, 0x81, 2, Bytes{1, 0}},
          {0x02, 0x01, 0, 0x81, 0, kAck},
          {0x82, 0x00, 0, 0x81, 2, Bytes{0, 0}},
          {0x02, 0x03, 0, 0x00, 0, kStall},  // the default pipe has none
          {0x00, 0x03, 1, 0, 0, kStall},     // no remote wakeup
          {0x00, 0x03, 2, 0, 0, kStall}}},   // no test mode at full speed
        {"configuration and interface",
         {},
         {{0x80, 0x08, 0, 0, 1, Bytes{1}},
          {0x81, 0x0A, 0, 0, 1, Bytes{0}},
          {0x81, 0x0A, 0, 1, 1, kStall}}},
        {"unconfigured", {"--unconfigured"}, {{0x80, 0x08, 0, 0, 1, Bytes{0}}}},
        {"descriptors",
         {"--token=1209:0001"},
         {{0x80, 0x06, 0x0100, 0, 64, device},
          {0x80, 0x06, 0x0100, 0, 8, Bytes(device.begin(), device.begin() + 8)},
          {0x80, 0x06, 0x0200, 0, 255, configuration},
          {0x80, 0x06, 0x0200, 0, 9, Bytes(configuration.begin(), configuration.begin() + 9)},
          {0x80, 0x06, 0x0201, 0, 255, kStall},  // one configuration
          {0x81, 0x06, 0x2100, 0, 9, hid},
          {0x81, 0x06, 0x2200, 0, 21, kReportDescriptor},
          {0x81, 0x06, 0x2200, 0, 255, kReportDescriptor},
          {0x81, 0x06, 0x2201, 0, 255, kStall},  // one report descriptor
          {0x81, 0x06, 0x2300, 0, 255, kStall},  // no physical descriptor
          {0x81, 0x06, 0x2200, 1, 255, kStall},  // no interface 1
          {0x80, 0x06, 0x0600, 0, 10, kStall},   // device qualifier: full speed only
          {0x80, 0x06, 0x0700, 0, 9, kStall},    // other-speed configuration
          {0x80, 0x06, 0x0A00, 0, 4, kStall},    // debug
          {0x80, 0x06, 0x0F00, 0, 5, kStall},    // BOS
          {0x80, 0x06, 0x0400, 0, 9, kStall}}},  // interface: only in the configuration
        {"strings",
         {},
         {{0x80, 0x06, 0x0300, 0, 255, Bytes{4, 3, 0x09, 0x04}},
          {0x80, 0x06, 0x0301, 0x0409, 255, string_descriptor(u"zmemu")},
          {0x80, 0x06, 0x0302, 0x0409, 255, string_descriptor(u"Emulated Token")},
          {0x80, 0x06, 0x0303, 0x0409, 255, string_descriptor(u"1234567")},
          {0x80, 0x06, 0x0302, 0x0409, 2, Bytes{30, 3}},
          {0x80, 0x06, 0x0304, 0x0409, 255, kStall},
          {0x80, 0x06, 0x0301, 0x0407, 255, kStall}}},  // only English (US)
        {"strings set and left out",
         {"--token=1209:0001", "--serial=42", "--product=Tr\xC3\xA9sor \xF0\x9F\x94\x91",
          "--no-manufacturer"},
         {{0x80, 0x06, 0x0100, 0, 18,
           Bytes{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x40, 0x03, 0, 2, 3, 1}},
          {0x80, 0x06, 0x0301, 0x0409, 255, kStall},
          {0x80, 0x06, 0x0302, 0x0409, 255, string_descriptor(u"Tr\u00E9sor \U0001F511")},
          {0x80, 0x06, 0x0303, 0x0409, 255, string_descriptor(u"42")}}},
        {"collections",
         {"--collections=3"},
         {{0x81, 0x06, 0x2100, 0, 9, Bytes{9, 0x21, 0x11, 0x01, 0, 1, 0x22, 31, 0}},
          {0x81, 0x06, 0x2200, 0, 255,
           kReportDescriptor + Bytes{0x09, 0x02, 0xA1, 0x01, 0xC0, 0x09, 0x03, 0xA1, 0x01, 0xC0}}}},
        {"idle and protocol",
         {},
         {{0xA1, 0x02, 0, 0, 1, Bytes{125}},  // 500 ms
          {0x21, 0x0A, 0x2000, 0, 0, kAck},
          {0xA1, 0x02, 0, 0, 1, Bytes{0x20}},
          {0x21, 0x0A, 0x2001, 0, 0, kStall},  // no report ids
          {0xA1, 0x02, 1, 0, 1, kStall},
          {0xA1, 0x03, 0, 0, 1, Bytes{1}},  // report protocol
          {0x21, 0x0B, 0, 0, 0, kAck},
          {0xA1, 0x03, 0, 0, 1, Bytes{0}},
          {0x21, 0x0B, 2, 0, 0, kStall},
          {0x21, 0x0A, 0, 1, 0, kStall}}},  // no interface 1
        {"reports other than the feature report",
         {},
         {{0xA1, 0x01, 0x0100, 0, 8, kStall},
          {0x21, 0x09, 0x0200, 0, 8, kStall},
          {0xA1, 0x01, 0x0301, 0, 8, kStall},
          {0x21, 0x09, 0x0300, 0, 7, kStall}}},
        {"requests without an answer",
         {},
         {{0x00, 0x05, 9, 0, 0, kStall},       // SET_ADDRESS
          {0x00, 0x07, 0x0100, 0, 0, kStall},  // SET_DESCRIPTOR
          {0x00, 0x09, 1, 0, 0, kStall},       // SET_CONFIGURATION: usbfs's own call does it
          {0x01, 0x0B, 0, 0, 0, kStall},       // SET_INTERFACE: one setting only
          {0x82, 0x0C, 0, 0x81, 2, kStall},    // SYNCH_FRAME: no isochronous endpoint
          {0xC0, 0x01, 0, 0, 8, kStall}}},     // vendor
        {"a device that is no token",
         {"--device=abcd:0001"},
         {{0x80, 0x00, 0, 0, 2, Bytes{0, 0}},
          {0x80, 0x06, 0x0100, 0, 18,
           Bytes{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xCD, 0xAB, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 1}},
          {0x82, 0x00, 0, 0x81, 2, kStall},
          {0x80, 0x06, 0x0301, 0x0409, 255, kStall},
          {0x81, 0x06, 0x2200, 0, 255, kStall},
          {0xA1, 0x02, 0, 0, 1, kStall}}},
    };
    for (const auto &c : cases) {
        // The checks fail inside run_steps, which the cases share, so the trace is what tells
        // which case it was.
        SCOPED_TRACE(c.what);
        run_steps(c.words, c.steps);
    }
}

// Faults act on standard requests as on reports.
TEST(EmuBus, FaultsActOnStandardRequests) {
    const struct {
        std::string word;
        int result;
    } cases[] = {
        {"--short=1:4", 4},
        {"--fail=transfer:1:EPIPE", LIBUSB_ERROR_PIPE},
        {"--fail=transfer:1:EPROTO", LIBUSB_ERROR_IO},
        {"--unplug=1", LIBUSB_ERROR_NO_DEVICE},
    };
    // The same descriptor read runs under each fault. The short rule returns 4 of the 18 bytes,
    // and the others fail the call.
    for (const auto &c : cases) {
        Session s({c.word});
        libusb_device_handle *h = s.open();
        ASSERT_TRUE(h);
        uint8_t data[18] = {};
        EXPECT_EQ(libusb_control_transfer(h, 0x80, 0x06, 0x0100, 0, data, 18, 1000), c.result)
            << c.word;
        libusb_close(h);
        // A failed transfer is counted as well. The total of 1 also shows that opening the device
        // sent no control transfer of its own.
        EXPECT_EQ(s.bus.counters(0).of(Op::transfer), 1u);
    }
}

// The device answers with the bytes sysfs holds: descriptors, strings.
TEST(EmuBus, RequestsAndSysfsAgree) {
    // The manufacturer has spaces, a backslash and a two-byte UTF-8 character, so the text has to
    // come through the option, the descriptor and sysfs unchanged.
    Session s({"--manufacturer=Z \xC3\xA9mu \\ 2", "--usb-serial=A-1"});
    libusb_device_handle *h = s.open();
    ASSERT_TRUE(h);
    Bytes both(255);
    int n = libusb_control_transfer(h, 0x80, 0x06, 0x0100, 0, both.data(), 18, 1000);
    ASSERT_EQ(n, 18);
    // The configuration goes right behind the 18 bytes of the device descriptor, because the sysfs
    // file holds the two in that order.
    n = libusb_control_transfer(h, 0x80, 0x06, 0x0200, 0, both.data() + 18, 255 - 18, 1000);
    ASSERT_GT(n, 0);
    // Cut to what arrived, or the unused end of the buffer would spoil the comparison.
    both.resize(18 + size_t(n));
    std::ifstream descriptors("/sys/bus/usb/devices/1-1/descriptors", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(descriptors), {}), both);
    const struct {
        const char *file;
        uint8_t index;
    } strings[] = {{"manufacturer", 1}, {"product", 2}, {"serial", 3}};
    for (const auto &string : strings) {
        unsigned char text[256] = {};
        // libusb turns the UTF-16 into ASCII, '?' for the rest.
        n = libusb_get_string_descriptor_ascii(h, string.index, text, sizeof text);
        std::ifstream file(std::string("/sys/bus/usb/devices/1-1/") + string.file);
        std::string line;
        std::getline(file, line);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(text), size_t(std::max(n, 0))),
                  std::regex_replace(line, std::regex("\xC3\xA9"), "?"))
            << string.file;
    }
    libusb_close(h);
}

// Twenty buses are set up and torn down in one process. Each gets another --pgm-seq and must show
// it in byte 4, so state kept from the bus before would be noticed.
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
