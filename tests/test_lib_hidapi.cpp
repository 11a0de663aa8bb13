// What only the hidapi backend does: the token stays with its kernel
// driver, each report is one feature-report ioctl on the hidraw node, and
// nothing is claimed, configured or given back.
#include "token_fixture.h"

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

// Without a driver bound there is no hidraw node: hidapi finds no token
// where libusb would take it.
TEST_F(Hidapi, NoDriverNoToken) {
    bus_ = std::make_unique<zmemu::Bus>(std::vector<std::string>{"--token"});
    ASSERT_EQ(zm_init(), 1);
    zm_errno = 0;
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_NO_KEY);
}

TEST_F(Hidapi, OpenBeforeStartFails) {
    bus_ = std::make_unique<zmemu::Bus>(for_backend({"--token"}));
    zm_errno = 0;
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_EQ(zm_close_key(nullptr), 1);
    ASSERT_EQ(zm_init(), 1);  // for stop()'s release
}

}  // namespace
