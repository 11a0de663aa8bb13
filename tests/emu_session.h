// An emulated bus with the real libusb started over it, for the emulator's
// own tests in this process.
#ifndef ZM_TESTS_EMU_SESSION_H
#define ZM_TESTS_EMU_SESSION_H

#include "emulator.h"

#include <libusb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    int open(libusb_device_handle **handle, size_t index = 0) {
        return libusb_open(list[index], handle);
    }
    libusb_device_handle *open(size_t index = 0) {
        libusb_device_handle *handle = nullptr;
        EXPECT_EQ(open(&handle, index), 0);
        return handle;
    }
};

#endif  // ZM_TESTS_EMU_SESSION_H
