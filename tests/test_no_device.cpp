// The real libusb with no emulator: these machines have no USB bus, so
// opening a token fails exactly as it does with nothing plugged in.
#include "zemro.h"

#include <gtest/gtest.h>

TEST(NoDevice, OpenFailsWithNoKey) {
    zm_errno = 0;
    ASSERT_EQ(zm_init(), 1);
    EXPECT_STREQ(zm_usb_strerror(), "Success (no error)");
    EXPECT_EQ(zm_open_key(0), nullptr);
    EXPECT_EQ(zm_errno, ZM_ERR_NO_KEY);
    EXPECT_EQ(zm_release(), 1);
    zm_errno = 0;
    EXPECT_EQ(zm_release(), 0);  // a stop without a start
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_STREQ(zm_usb_strerror(),
                 "Library not started (zm_init was not called, or zm_release ended it)");
    zm_errno = 0;
    EXPECT_EQ(zm_open_key(0), nullptr);  // an open after the stop
    EXPECT_EQ(zm_errno, ZM_ERR_USB);
    EXPECT_STREQ(zm_usb_strerror(),
                 "Library not started (zm_init was not called, or zm_release ended it)");
}
