// The failures real libusb cannot produce: start-up, the device list and
// the descriptor read, through the link-time stand-in for libusb.
#include "scripted_libusb.h"
#include "zm_internal.h"

#include <libusb.h>

#include <gtest/gtest.h>

namespace {

// A bus with the given start and list results and devices.
void load(const scripted::Bus &bus) { scripted::load(bus, nullptr, 0); }

constexpr uint16_t kTokenProduct = std::array<int, 10>(ZM_PRIMARY_PRODUCT_IDS)[0];

class ScriptedUsb : public ::testing::Test {
protected:
    void start(const scripted::Bus &bus) {
        load(bus);
        zm_errno = 0;
        ASSERT_EQ(zm_init(), 1);
    }
    void TearDown() override { (void)zm_release(); }
};

TEST(ScriptedUsbStart, FailingInitIsAUsbErrorAndStopFailsToo) {
    load({.init_result = -1, .list_result = -1, .devices = {}});
    zm_errno = 0;
    EXPECT_EQ(zm_init(), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_STREQ(zm_usb_strerror(), "Input/output error");
    zm_errno = 0;
    EXPECT_EQ(zm_release(), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_EQ(scripted::counts().exit, 0);
}

// Calls out of order fail or do nothing instead of reaching libusb without
// a context, or making a second one.
TEST(ScriptedUsbOrder, OpenOnlyWhileStartedAndStartOnce) {
    load({.init_result = 0, .list_result = 0,
                     .devices = {{ZM_PRIMARY_VENDOR_ID, kTokenProduct, 0}}});
    zm_errno = 0;
    EXPECT_EQ(zm_open_key(0), nullptr);  // before the start
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_EQ(zm_close_key(zm_open_key(0)), 1);

    ASSERT_EQ(zm_init(), 1);
    EXPECT_EQ(zm_init(), 1);
    EXPECT_EQ(scripted::counts().init, 1);
    zm_key *key = zm_open_key(0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(zm_close_key(key), 1);
    EXPECT_EQ(zm_release(), 1);
    EXPECT_EQ(scripted::counts().exit, 1);

    zm_errno = 0;
    EXPECT_EQ(zm_open_key(0), nullptr);  // after the stop
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_EQ(zm_release(), 0);
    EXPECT_EQ(scripted::counts().get_list, 1);
    EXPECT_EQ(scripted::counts().open, 1);
}

TEST_F(ScriptedUsb, SuccessfulInitExplainsAsSuccess) {
    start({});
    EXPECT_STREQ(zm_usb_strerror(), "Success (no error)");
}

TEST_F(ScriptedUsb, NegativeListCountIsNoKeyAndFreesNothing) {
    start({.init_result = 0, .list_result = -11, .devices = {}});
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_NO_KEY);
    EXPECT_EQ(scripted::counts().get_list, 2);  // both families were searched
    EXPECT_EQ(scripted::counts().free_list, 0);
    EXPECT_STREQ(zm_usb_strerror(), "Success (no error)");  // the list result is not kept
}

// Opening by serial and listing search the whole bus: when it cannot be
// listed they say so, where the open by index keeps its "no token".
TEST_F(ScriptedUsb, UnreadableListFailsTheSearchesAsUsbErrors) {
    start({.init_result = 0, .list_result = -1, .devices = {}});
    EXPECT_EQ(zm_open_key_by_serial(1234567), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_STREQ(zm_usb_strerror(), "Input/output error");
    zm_errno = 0;
    unsigned int count = 99;
    EXPECT_EQ(zm_list_keys(nullptr, 0, &count), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(scripted::counts().get_list, 2);  // each stopped at the first family
    EXPECT_EQ(scripted::counts().free_list, 0);
}

TEST_F(ScriptedUsb, EmptyListIsNoKeyButStillFreed) {
    start({.init_result = 0, .list_result = 0, .devices = {}});
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_NO_KEY);
    EXPECT_EQ(scripted::counts().free_list, 2);
}

// A failing descriptor read abandons the walk even after the wanted token
// was found, and its result is what zm_usb_strerror explains.
TEST_F(ScriptedUsb, FailingDescriptorReadAbandonsTheWalk) {
    start({.init_result = 0, .list_result = 0,
           .devices = {{ZM_PRIMARY_VENDOR_ID, kTokenProduct, 0},
                       {0x0001, 0x0002, -1}}});
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_NO_KEY);
    EXPECT_STREQ(zm_usb_strerror(), "Input/output error");
    EXPECT_EQ(scripted::counts().open, 0);
    EXPECT_EQ(scripted::counts().free_list, 2);
}

TEST_F(ScriptedUsb, FailingDescriptorReadOfAnOpenKeyKeepsTheLastResult) {
    start({.init_result = 0,
           .list_result = 0,
           .devices = {{ZM_PRIMARY_VENDOR_ID, kTokenProduct, 0}}});
    zm_key *key = zm_open_key(0);
    ASSERT_NE(key, nullptr);
    int vendor = 0, product = 0;
    ASSERT_EQ(zm_get_key_vid_pid(key, &vendor, &product), 1);
    EXPECT_EQ(vendor, ZM_PRIMARY_VENDOR_ID);
    EXPECT_EQ(product, kTokenProduct);

    scripted::bus_in_use().vid_pid_descriptor_result = LIBUSB_ERROR_NO_MEM;
    vendor = product = -1;
    EXPECT_EQ(zm_get_key_vid_pid(key, &vendor, &product), 0);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_EQ(vendor, -1);
    EXPECT_STREQ(zm_usb_strerror(), "Other/unknown error");  // still the status read's 8 bytes
    EXPECT_EQ(zm_close_key(key), 1);
}

// The open's idle check judges the state byte's flags alone: its sequence
// bits number a response's chunks, which always come with response-ready,
// so a token that shows them without a flag is idle and opens as it is,
// after its status read alone.
TEST_F(ScriptedUsb, SequenceBitsWithoutAFlagAreNoExchangeAtTheOpen) {
    const scripted::Bus bus{.devices = {{ZM_PRIMARY_VENDOR_ID, kTokenProduct, 0}}};
    for (const uint8_t state : {0x05, 0x1F}) {
        SCOPED_TRACE(state);
        const uint8_t script[] = {0x00, 0, 3, 4, 0, 5, 0, 0, state};
        scripted::load(bus, script, sizeof script);
        ASSERT_EQ(zm_init(), 1);
        zm_key *key = zm_open_key(0);
        ASSERT_NE(key, nullptr) << zm_strerror(zm_errno);
        ASSERT_EQ(scripted::transfers().size(), 1u);  // no reset report
        EXPECT_TRUE(scripted::transfers()[0].in);
        EXPECT_EQ(zm_close_key(key), 1);
        EXPECT_EQ(zm_release(), 1);
    }
}

}  // namespace
