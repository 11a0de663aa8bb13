// The token path against a hostile token: the frame exchange, every command
// of the command set, the status read and the open, with the token's
// reports (and the libusb results around them) taken from the fuzz input
// by the scripted libusb stand-in, and the waits' sleeps recorded through
// the sleep seam instead of slept.
//
// Every call is checked against what its contract promises: 1 only with
// the documented outputs, 0 only with a documented non-zero zm_errno, no
// byte written outside a caller's buffer, interface 0 claimed around each
// transfer alone, frames sent as their chunks in order, the reset report
// where the exchange ends, and each wait's summed sleeps within its limit.
//
// Input: an operation and its parameters (see read_case), then the script
// of scripted_libusb.h.
//
// The parts: the input's header and the open here, the calls on a key in
// token_calls.cpp and token_writes.cpp, the checks of what the token saw
// in token_checks.cpp, and the seed maker in token_seeds.cpp.
#include "token_fuzz.h"

#include "fuzz_support.h"
#include "scripted_libusb.h"
#include "token_checks.h"
#include "zm_internal.h"

#include <algorithm>
#include <array>
#include <optional>

namespace token_fuzz {

namespace {

constexpr uint32_t kSpecialTimes[] = {0,
                                      1,
                                      2,
                                      ZM_RESPONSE_WAIT_MS,
                                      ZM_WRITE_WAIT_MS,
                                      ZM_TOUCH_EXTENSION_MS,
                                      ZM_TOUCH_EXTENSION_MS + 1000};
constexpr uint32_t kSpecialLengths[] = {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFDu, 0x7FFFFFFFu,
                                        0x80000000u, 300,         65535,       65536};
constexpr uint32_t kOtherFlagBits = ~ZM_FLAG_ALLOW_BLOCKING;
constexpr std::array<int, ZM_PRIMARY_PRODUCT_COUNT> kPrimary = ZM_PRIMARY_PRODUCT_IDS;
constexpr std::array<int, ZM_SECONDARY_PRODUCT_COUNT> kSecondary = ZM_SECONDARY_PRODUCT_IDS;

}  // namespace

Case read_case(fuzz::Input &in) {
    Case c;
    c.op = static_cast<uint8_t>(in.u8() % kOpCount);
    const uint8_t bits = in.u8();
    c.flags = ((bits & 1) != 0 ? ZM_FLAG_ALLOW_BLOCKING : 0) |
              ((bits & 2) != 0 ? kOtherFlagBits : 0);  // bits no wait looks at
    c.all_bits = (bits & 4) != 0;
    c.want_last_report = (bits & 8) != 0;
    c.with_config = (bits & 16) != 0;
    c.with_access_code = (bits & 32) != 0;
    // The close's attach: success, no driver to put back, the token gone,
    // or a driver that stays away.
    constexpr int kAttachResults[] = {0, -5, -4, -6};
    c.bus.attach_result = kAttachResults[bits >> 6];
    c.command = in.u8();
    c.mask = in.u8();
    const uint16_t time = in.u16();
    c.max_time = time >= 0xFF00 ? kSpecialTimes[(time & 0xFF) % std::size(kSpecialTimes)] : time;
    c.buffer_size = in.u16() % 400;
    const uint8_t expected = in.u8();
    c.expected_length = expected >= 0xF0 ? kSpecialLengths[expected & 7] : expected % 64u;
    c.slot = static_cast<int8_t>(in.u8());
    c.payload = in.bytes(in.u8());

    const uint8_t devices = in.u8();
    const uint8_t list = static_cast<uint8_t>(devices >> 3);
    for (int i = 0; i < devices % 5; ++i) {
        const uint8_t d = in.u8();
        scripted::Device dev;
        const auto product = static_cast<size_t>((d >> 2) % ZM_PRIMARY_PRODUCT_COUNT);
        switch (d & 3) {
            case 0:
                dev = {ZM_PRIMARY_VENDOR_ID, static_cast<uint16_t>(kPrimary[product]), 0};
                break;
            case 1: dev = {ZM_SECONDARY_VENDOR_ID, static_cast<uint16_t>(kSecondary[0]), 0}; break;
            case 2: dev = {ZM_PRIMARY_VENDOR_ID, 0xFFF0, 0}; break;
            default: dev = {0x1d6b, 0x0002, 0}; break;
        }
        if ((d & 0xC0) == 0xC0) dev.descriptor_result = scripted::kErrors[(d >> 2) & 7];
        c.bus.devices.push_back(dev);
    }
    c.bus.list_result = list % 8 == 0   ? scripted::kErrors[(list >> 3) & 3]
                        : list % 8 == 1 ? 0
                                        : static_cast<long>(c.bus.devices.size());
    if (c.bus.list_result == 0) c.bus.devices.clear();
    const uint8_t r1 = in.u8();
    const uint8_t r2 = in.u8();
    const uint8_t r3 = in.u8();
    auto error_if = [](bool fail, int which) { return fail ? scripted::kErrors[which & 7] : 0; };
    c.bus.open_result = error_if((r1 & 7) == 7, r1 >> 5);
    c.bus.driver_active_result = ((r1 >> 3) & 3) == 1 ? 1 : error_if(((r1 >> 3) & 3) == 3, r1 >> 5);
    c.bus.detach_result = error_if((r2 & 3) == 3, r3);
    c.bus.get_configuration_result = error_if(((r2 >> 2) & 3) == 3, r3 >> 1);
    c.bus.configuration = (r2 >> 4) & 3;
    c.bus.set_configuration_result = error_if((r2 >> 6) == 3, r3 >> 2);
    c.bus.vid_pid_descriptor_result = error_if((r3 & 0x18) == 0x18, r1);
    c.index = static_cast<int8_t>(r3) >> 5;
    return c;
}

namespace {

// The device the open must choose: the index-th match of the first family
// or, when that search yields nothing, of the second; a descriptor read
// that fails ends a search with no device.
std::optional<size_t> chosen(const scripted::Bus &bus, int vendor, const int *products, int count,
                             int index) {
    if (bus.list_result <= 0) return std::nullopt;
    std::optional<size_t> found;
    int matches = 0;
    for (size_t i = 0; i < bus.devices.size(); ++i) {
        const auto &d = bus.devices[i];
        if (d.descriptor_result != 0) return std::nullopt;
        if (d.vendor_id != vendor) continue;
        for (int p = 0; p < count; ++p)
            if (products[p] == d.product_id && matches++ == index && !found) found = i;
    }
    return found;
}

// The close hands the driver back and closes the handle whatever the
// attach gives, and fails only for a driver that should have gone back.
void check_close(zm_key *key, int attach_result) {
    zm_errno = 0;
    const int ok = zm_close_key(key);
    FUZZ_CHECK(ok == close_result(attach_result), "close with attach result %d gave %d",
               attach_result, ok);
    FUZZ_CHECK(zm_errno == (ok ? 0 : ZM_ERR_USB), "close: code %d", zm_errno);
    FUZZ_CHECK(scripted::counts().attach == 1 && scripted::counts().close == 1,
               "close: driver not handed back or handle not closed");
}

}  // namespace

void run_open(const Case &c) {
    zm_key *key = zm_open_key(c.index);
    const int open_error = zm_errno;
    const auto &n = scripted::counts();
    const int opened = c.bus.open_result == 0 ? n.open : 0;

    auto first = chosen(c.bus, ZM_PRIMARY_VENDOR_ID, kPrimary.data(), kPrimary.size(), c.index);
    if (first && c.bus.open_result != 0) first.reset();
    const auto expected = first ? first
                                : chosen(c.bus, ZM_SECONDARY_VENDOR_ID, kSecondary.data(),
                                         kSecondary.size(), c.index);

    FUZZ_CHECK(n.free_list == (c.bus.list_result >= 0 ? n.get_list : 0),
               "%d device lists obtained, %d freed", n.get_list, n.free_list);
    // Preparing the device: detach only a bound driver, and touch the
    // configuration only when no driver was left bound.
    const int driver = c.bus.driver_active_result;
    const int last = driver == 1 ? c.bus.detach_result : driver;
    FUZZ_CHECK(n.driver_active == opened && n.detach == (driver == 1 ? opened : 0) &&
                   n.get_configuration == (last == 0 ? opened : 0) &&
                   n.set_configuration ==
                       (last == 0 && c.bus.get_configuration_result == 0 && c.bus.configuration != 1
                            ? opened
                            : 0),
               "open: preparation calls do not follow the results");
    if (key == nullptr) {
        check_error("open", open_error,
                    {ZM_ERR_NO_KEY, ZM_ERR_USB, ZM_ERR_NO_DATA, ZM_ERR_WRONG_SIZE,
                     ZM_ERR_NOT_IDLE});
        check_short_reads("open", 0, open_error);
        FUZZ_CHECK(n.close == opened && n.attach == opened, "open failed and left the device open");
        if (!expected) FUZZ_CHECK(opened == 0, "a device opened that no search chose");
        return;
    }
    FUZZ_CHECK(open_error == 0, "open succeeded with code %d", open_error);
    FUZZ_CHECK(expected && scripted::opened_device() == *expected, "open chose device %zu",
               scripted::opened_device());
    FUZZ_CHECK(n.close == 0, "an open key was closed");

    fuzz::Guarded ids(2 * sizeof(int), 0x3C);
    auto *vid = reinterpret_cast<int *>(ids.data());
    const int ok = zm_get_key_vid_pid(key, vid, vid + 1);
    FUZZ_CHECK(ids.intact(), "vid/pid written outside");
    const auto &d = c.bus.devices[*expected];
    if (c.bus.vid_pid_descriptor_result == 0)
        FUZZ_CHECK(ok && vid[0] == d.vendor_id && vid[1] == d.product_id, "vid/pid");
    else
        FUZZ_CHECK(!ok && zm_errno == ZM_ERR_USB &&
                       std::all_of(ids.data(), ids.data() + ids.size(),
                                   [](uint8_t b) { return b == 0x3C; }),
                   "vid/pid failure");
    check_close(key, c.bus.attach_result);
}

}  // namespace token_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace token_fuzz;
    fuzz::on_failure = dump_exchange;
    fuzz::Input in(data, size);
    const Case c = read_case(in);
    const std::vector<uint8_t> script = in.rest();
    scripted::load(c.bus, script.data(), script.size());
    sleeps.clear();
    zm::set_sleep_hook(record_sleep);
    zm_errno = 0;
    FUZZ_CHECK(zm_init() == 1, "init");
    if (c.op == kOpenKey) {
        run_open(c);
    } else {
        // The calls on a key: the key is closed afterwards, which must hand
        // interface 0 back to its driver whatever the token did.
        zm_key *key = zm::key_around(static_cast<zm_usb_device *>(scripted::open_for_test()));
        run_case(c);
        check_close(key, c.bus.attach_result);
    }
    FUZZ_CHECK(scripted::counts().violations.empty(), "libusb used against its rules: %s",
               scripted::counts().violations.front().c_str());
    FUZZ_CHECK(!scripted::counts().claimed, "interface 0 left claimed");
    FUZZ_CHECK(zm_release() == 1, "release");
    return 0;
}
