// emulator.h: emulated USB tokens for tests that call the real libusb in
// their own process.
//
//   zmemu::Bus bus({"--serial=4096", "--fail=claim:3:EBUSY"});
//   ... libusb_init, open, transfers, close, libusb_exit ...
//   EXPECT_EQ(bus.counters(0).of(zmemu::Op::claim), 3u);
//
// The option words are those of `zmemu --help`. The process must run with
// libumockdev-preload.so.0 loaded first: call ensure_preload() at the top of
// main() (the zmemu_gtest_main library does). Create the Bus before
// libusb_init and destroy it after libusb_exit: libusb reads the device list
// when it starts. One Bus at a time per process; a fresh one per test works.
// Failed opens of a device node (--fail=open, reopening after --unplug)
// leak a slot in the umockdev preload each, about 50 per process in all.
#ifndef ZMEMU_EMULATOR_H
#define ZMEMU_EMULATOR_H

#include "options.h"
#include "token.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zmemu {

// One control transfer as the device saw it.
struct Transfer {
    bool in = false;  // device to host
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    Report data{};  // as sent (out) or as returned (in); zero where nothing moved
    // Bytes moved, or a negative errno: -EPIPE, -EPROTO ... as the transfer's
    // status, -ENODEV, -EIO ... when the submission itself was refused,
    // -ETIMEDOUT when it was never completed (libusb gave up and discarded it).
    int result = 0;

    bool operator==(const Transfer &) const = default;
};

struct Counters {
    // Calls of each operation, failed ones included; opens are counted as
    // they reach the device, so an open refused by a fault rule is not.
    std::array<unsigned, kOpCount> calls{};
    bool driver_bound = false;  // a kernel driver is bound to interface 0 now
    unsigned claims_held = 0;   // closing a file drops its claims
    unsigned open_files = 0;    // files of the device node open now
    unsigned configuration = 0; // 1, or 0 when unconfigured
    bool unplugged = false;
    unsigned ioctls = 0;        // ioctls on the device's nodes, usbfs and hidraw

    unsigned of(Op op) const { return calls[size_t(op)]; }
};

class Bus {
public:
    // Throws OptionError for a bad word, std::runtime_error if umockdev fails.
    explicit Bus(const std::vector<std::string> &words = {});
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    size_t size() const;  // devices, in libusb's list order
    uint16_t vendor_id(size_t device) const;
    uint16_t product_id(size_t device) const;
    std::vector<Transfer> transfers(size_t device) const;
    Counters counters(size_t device) const;
    TokenState token(size_t device) const;  // throws std::out_of_range if no token
    void clear_log();                       // forgets every device's transfers

    // Starts the clock of --plug-at and --unplug-at: each such device is
    // plugged in or out that many milliseconds later, with the uevents that
    // libusb's hotplug listens for. zmemu starts it as COMMAND starts; until
    // then a device with --plug-at is absent. stop_clock (or the destructor)
    // stops it for good: what has not happened by then never does.
    void start_clock();
    void stop_clock();

    // umockdev reports a closed device file some time after the close: waits
    // until no device file is open any more, so that open_files and
    // claims_held are final. False if files are still open after timeout_ms.
    bool wait_closed(unsigned timeout_ms = 5000) const;

    struct Impl;  // bus.h; public only so that the bus's devices can name it

private:
    std::unique_ptr<Impl> impl_;
};

// One line each, for logs, statistics and test messages.
std::string to_string(const Transfer &transfer);
std::string to_string(const Counters &counters);

// Re-executes the process through /proc/self/exe with libumockdev-preload.so.0
// first in LD_PRELOAD (and verify_asan_link_order=0 added to ASAN_OPTIONS)
// unless the preload is already loaded. Returns only when it is, or when the
// re-executed process still lacks it (a message on stderr then says why).
void ensure_preload(int argc, char **argv);

}  // namespace zmemu

#endif  // ZMEMU_EMULATOR_H
