// What only the hidapi backend does: the token stays with its kernel
// driver, each report is one feature-report ioctl on the hidraw node, and
// nothing is claimed, configured or given back.
#include "token_fixture.h"

#include <dlfcn.h>

#include <array>

namespace {

using zmemu::Op;

class Hidapi : public TokenTest {};

TEST_F(Hidapi, OpenAndCloseLeaveTheDriverBoundAndClaimNothing) {
    // Configured: an unconfigured device has no interface for the driver,
    // and so no hidraw node to open.
    start({"--token"}, false);
    key_ = zm_open_key(0);
    ASSERT_NE(key_, nullptr);
    ASSERT_EQ(traffic().size(), 1u);  // the status read
    auto c = bus_->counters(0);
    EXPECT_TRUE(c.driver_bound);
    for (Op op : {Op::claim, Op::release, Op::getdriver, Op::detach, Op::attach, Op::setconfig})
        EXPECT_EQ(c.of(op), 0u) << zmemu::op_name(op);
    EXPECT_EQ(c.of(Op::open), 1u);
    EXPECT_EQ(c.ioctls, 2u);  // the open's node check and the status read
    EXPECT_EQ(zm_close_key(key_), 1);
    key_ = nullptr;
    ASSERT_TRUE(bus_->wait_closed());
    EXPECT_TRUE(bus_->counters(0).driver_bound);
    EXPECT_EQ(bus_->counters(0).ioctls, 2u);
}

TEST_F(Hidapi, OneIoctlPerReport) {
    start({"--token"});
    const unsigned before = bus_->counters(0).ioctls;
    uint32_t serial = 0;
    ASSERT_EQ(zm_get_serial(key_, 1, 0, &serial), 1);
    EXPECT_EQ(bus_->counters(0).ioctls - before, traffic().size());
}

TEST_F(Hidapi, ShortReportIsTheWrongSizeAndKeepsTheBuffer) {
    start({"--token", "--short=2:3"});
    zm_status status{};
    EXPECT_EQ(zm_get_status(key_, &status), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_WRONG_SIZE);
    EXPECT_EQ(zmds_version_major(&status), 0);
}

TEST_F(Hidapi, FailedStatusReadClosesTheNode) {
    start({"--token", "--fail=transfer:1:EPIPE"}, false);
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_STREQ(zm_usb_strerror(), "ioctl (GFEATURE): Broken pipe");
    EXPECT_TRUE(bus_->wait_closed());
    EXPECT_TRUE(bus_->counters(0).driver_bound);
}

// Without a driver bound there is no hidraw node, but the token is still
// a USB device: it is counted in its place, so the token after it keeps
// its index, and its open fails with a text that says why.
TEST_F(Hidapi, TokenWithoutDriverIsCountedAndSaysWhyItCannotBeOpened) {
    // 1-2 has the driver, 1-1 none; hidapi's order is 1-1, 1-2.
    bus_ = std::make_unique<zmemu::Bus>(std::vector<std::string>{
        "--token", "--kernel-driver", "--serial=5", "--token", "--serial=6"});
    ASSERT_EQ(zm_init(), 1);
    std::array<zm_key_info, 4> keys{};
    unsigned int count = 0;
    ASSERT_EQ(zm_list_keys(keys.data(), keys.size(), &count), 1);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(keys[0].location, "1-1");
    EXPECT_EQ(keys[0].index, 0);
    EXPECT_EQ(keys[0].state, ZM_KEY_NO_ANSWER);
    EXPECT_STREQ(keys[1].location, "1-2");
    EXPECT_EQ(keys[1].state, ZM_KEY_READY);
    EXPECT_EQ(keys[1].serial, 5u);

    key_ = zm_open_key(1);
    ASSERT_NE(key_, nullptr);
    uint32_t serial = 0;
    ASSERT_EQ(zm_get_serial(key_, 1, 0, &serial), 1);
    EXPECT_EQ(serial, 5u);

    zm::token_walk walk(zm::token_walk::unreadable::usb_error);
    ASSERT_TRUE(walk.next_family());
    ASSERT_EQ(walk.count(), 2u);
    int why = ZM_KEY_READY;
    EXPECT_EQ(zm::open_listed(walk.token(0), zm::kNoWait, &why), nullptr);
    EXPECT_EQ(why, ZM_KEY_NO_ANSWER);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_STREQ(zm_usb_strerror(),
                 "No HID driver is bound to the token's interface 0: it has no hidraw node");
}

TEST_F(Hidapi, OpenBeforeStartFails) {
    bus_ = std::make_unique<zmemu::Bus>(for_backend({"--token"}));
    zm_errno = 0;
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_EQ(zm_close_key(nullptr), 1);
    ASSERT_EQ(zm_init(), 1);  // for stop()'s release
}

// hidapi's failure texts, as the backend passes them on: set here in place
// of the real hid_error's for the next failure.
const wchar_t *g_text = nullptr;
bool g_replace = false;

}  // namespace

extern "C" const wchar_t *hid_error(struct hid_device_ *device) {
    using real_fn = const wchar_t *(*)(struct hid_device_ *);
    static const auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "hid_error"));
    return g_replace ? g_text : real(device);
}

namespace {

TEST_F(Hidapi, FailureTextsAreUtf8AndNeverSayNoError) {
    const struct {
        const wchar_t *hidapi;
        const char *text;
    } cases[] = {
        {nullptr, "hidapi gave no reason"},
        {L"", "hidapi gave no reason"},
        {L"caf\u00e9 \u20ac \U0001F511", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
        {L"a\xD800" L"b", "a\xef\xbf\xbd" "b"},                 // a lone surrogate
        {L"\xDFFF", "\xef\xbf\xbd"},
        {L"x\x110000", "x\xef\xbf\xbd"},                       // past U+10FFFF
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        start({"--token", "--fail=transfer:2:EPIPE"});
        g_text = c.hidapi;
        g_replace = true;
        zm_status status;
        EXPECT_EQ(zm_get_status(key_, &status), 0);
        g_replace = false;
        EXPECT_EQ(zm_errno, ZM_ERR_USB);
        EXPECT_STREQ(zm_usb_strerror(), c.text);
        stop();
    }
}

}  // namespace
