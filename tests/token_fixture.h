// A test fixture that runs the library in this process against an emulated
// bus, with the waits' sleeps recorded instead of slept.
#ifndef TOKEN_FIXTURE_H
#define TOKEN_FIXTURE_H

#include "backend.h"
#include "emulator.h"
#include "zm_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

class TokenTest : public ::testing::Test {
protected:
    // Starts the library on a bus made of the option words and, when asked,
    // opens token 0; the log and the sleeps start empty after that.
    void start(const std::vector<std::string> &words, bool open = true) {
        bus_ = std::make_unique<zmemu::Bus>(for_backend(words));
        zm::set_sleep_hook(record_sleep);
        ASSERT_EQ(zm_init(), 1);
        zm_errno = 0;
        if (open) {
            key_ = zm_open_key(0);
            ASSERT_NE(key_, nullptr) << zm_strerror(zm_errno);
        }
        bus_->clear_log();
        sleeps().clear();
    }

    // Closes the token, stops the library and removes the bus, checking that
    // no file of the device stays open; tests of several buses call it
    // between them.
    void stop() {
        zm_clear_cancel();  // a failed test may leave the waits cancelled
        if (key_ != nullptr) zm_close_key(key_);
        key_ = nullptr;
        if (bus_ != nullptr) {
            (void)zm_release();
            if (expect_closed_) {
                EXPECT_TRUE(bus_->wait_closed());
            }
        }
        zm::set_sleep_hook(nullptr);
        bus_.reset();
    }

    void TearDown() override { stop(); }

public:
    // The sleeps recorded, for hooks of the tests' own too.
    static std::vector<unsigned int> &sleeps() {
        static std::vector<unsigned int> log;
        return log;
    }
    static unsigned long slept() {
        return std::accumulate(sleeps().begin(), sleeps().end(), 0ul);
    }

protected:

    std::vector<zmemu::Transfer> traffic(size_t device = 0) const {
        return bus_->transfers(device);
    }
    // The reports the host wrote, in order.
    std::vector<zmemu::Report> written(size_t device = 0) const {
        std::vector<zmemu::Report> out;
        for (const auto &t : traffic(device))
            if (!t.in) out.push_back(t.data);
        return out;
    }
    size_t reads(size_t device = 0) const {
        size_t n = 0;
        for (const auto &t : traffic(device)) n += t.in;
        return n;
    }

    static constexpr zmemu::Report kReset = {0, 0, 0, 0, 0, 0, 0, ZM_REPORT_RESET};

    std::unique_ptr<zmemu::Bus> bus_;
    zm_key *key_ = nullptr;
    bool expect_closed_ = true;

private:
    static void record_sleep(unsigned int ms) { sleeps().push_back(ms); }
};

// Takes the token's lock as another program would: with an open file of
// its own, which this process's keys know nothing of. -1 on failure.
inline int lock_as_another_program(const std::string &location) {
    const int fd =
        open(("/sys/bus/usb/devices/" + location).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

#endif
