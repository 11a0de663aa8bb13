// The emulator as the library sees it, in the backend it was built with:
// nodes refused for lack of access, unconfigured devices, and tokens plugged
// in and out while it runs.
#include "token_fixture.h"

#include <unistd.h>

#include <functional>

namespace {

class EmuLibrary : public TokenTest {};

// Polls until done() holds, as a program waiting for a device would; false
// if it never does within 2000 polls.
bool poll_until(const std::function<bool()> &done) {
    for (int poll = 0; poll < 2000; ++poll) {
        if (done())
            return true;
        usleep(5000);
    }
    return false;
}

// A token whose node the user may not open fails the open with the access
// error, on either route; the second family's error is the one the caller
// sees.
TEST_F(EmuLibrary, NodeWithoutAccessRefusesTheOpen) {
    start({"--token=secondary", "--fail=open:1:EACCES"}, false);
    expect_closed_ = false;  // the preload keeps a refused open's file
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_STREQ(zm_usb_strerror(),
                 usb_text("Access denied (insufficient permissions)",
                          "Failed to open a device with path '/dev/hidraw0': Permission denied"));
}

// An unconfigured device has no interface for a HID driver: the libusb
// backend configures it, a hidapi build finds no token.
TEST_F(EmuLibrary, UnconfiguredTokenHasNoHidrawNode) {
    start({"--token", "--unconfigured"}, false);
    key_ = zm_open_key(0);
    if (kHidapi) {
        EXPECT_EQ(key_, nullptr);
        EXPECT_EQ(zm_errno, ZM_ERR_NO_KEY);
    } else {
        ASSERT_NE(key_, nullptr);
        EXPECT_EQ(bus_->counters(0).configuration, 1u);
    }
}

// A token plugged in while the library runs is found by the next open (the
// libusb backend's list follows hotplug events, hidapi enumerates afresh);
// unplugged, an open token's reports fail and it is no longer found.
TEST_F(EmuLibrary, TokenPluggedInAndOutIsFoundAndLost) {
    start({"--token", "--plug-at=100", "--unplug-at=1500"}, false);
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_NO_KEY);
    bus_->start_clock();
    ASSERT_TRUE(poll_until([this] { return (key_ = zm_open_key(0)) != nullptr; }));
    zm_status status;
    EXPECT_EQ(zm_get_status(key_, &status), 1);
    ASSERT_TRUE(poll_until([&] { return zm_get_status(key_, &status) == 0; }));
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_TRUE(bus_->counters(0).unplugged);
    zm_close_key(key_);
    key_ = nullptr;
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_NO_KEY);
}

}  // namespace
