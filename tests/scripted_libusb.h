// scripted_libusb.h: the one link-time stand-in for libusb-1.0, for what the
// real libusb under the emulator cannot do: fail at start-up, in the device
// list or in a descriptor read (the device tests, zminfo_scripted_usb and the
// fault matrix), and answer from a script (the token fuzz target). Every
// call the library makes is logged, and the stand-in itself checks the rule
// that interface 0 is claimed around exactly one transfer at a time.
//
// The script answers the control transfers in order. Each transfer takes
// one control byte c, and an IN transfer whose data moves also takes the
// report's eight bytes:
//   c < 0xE0          claim, transfer and release succeed, all eight bytes
//   0xE0 + n (n < 8)  the transfer moves only n bytes
//   0xE8 + e          the transfer fails with error e of kErrors
//   0xF0 + e          the claim fails with error e; no transfer is made
//   0xF8 + e          the transfer succeeds, the release fails with error e
// When the script is used up, every call succeeds and each IN transfer
// repeats the last report delivered (zeros before the first), so a token
// that says "touch me" or "busy" at the end says it for ever.
//
// With a responder set, the responder's tokens answer instead, every call
// succeeds, and the stand-in records the script that would replay the
// session (seed inputs are made this way).
#ifndef ZM_SCRIPTED_LIBUSB_H
#define ZM_SCRIPTED_LIBUSB_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scripted {

using Report = std::array<uint8_t, 8>;

// libusb's error codes, in the order the script's error numbers pick them.
inline constexpr int kErrors[8] = {-1, -4, -6, -7, -9, -5, -3, -99};

// The device list and the answers of the calls around opening a device.
struct Device {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    int descriptor_result = 0;
};
struct Bus {
    int init_result = 0;
    long list_result = 0;  // < 0: that error; else the devices are listed
    std::vector<Device> devices;
    int open_result = 0;
    int driver_active_result = 0;  // 1: a kernel driver is bound
    int detach_result = 0;
    int get_configuration_result = 0;
    int configuration = 1;
    int set_configuration_result = 0;
    int vid_pid_descriptor_result = 0;  // libusb_get_device_descriptor of the open device
    int attach_result = 0;              // libusb_attach_kernel_driver at the close
};

// One control transfer as the token saw it.
struct Transfer {
    bool in = false;
    uint8_t request_type = 0, request = 0;
    uint16_t value = 0, index = 0, length = 0;
    Report data{};                // as written (out), or as delivered (in: zeros beyond `result`)
    int result = 0;               // bytes moved or a libusb error; 0x7fff when the claim failed
    bool release_failed = false;  // the release after the transfer failed
    bool claim_failed() const { return result == kClaimFailed; }
    static constexpr int kClaimFailed = 0x7fff;
};

struct Counts {
    int init = 0, exit = 0, get_list = 0, free_list = 0, open = 0, close = 0;
    int driver_active = 0, detach = 0, attach = 0, get_configuration = 0, set_configuration = 0;
    int claims = 0, releases = 0;
    bool claimed = false;                 // interface 0 claimed now
    std::vector<std::string> violations;  // broken rules of the claim discipline
};

// Tokens that answer the transfers of the open device, in place of a script.
class Responder {
public:
    virtual ~Responder() = default;
    virtual Report send(size_t device) = 0;
    virtual void receive(size_t device, const Report &report) = 0;
};

// A new bus and script; clears the log and the counts.
void load(const Bus &bus, const uint8_t *script, size_t size);
// A new bus answered by the responder (null: back to scripts).
void load(const Bus &bus, Responder *responder);
// The script that replays what the responder answered since the load.
const std::vector<uint8_t> &recording();
const std::vector<Transfer> &transfers();
const Counts &counts();
// The bus in use, for changing an answer once a device is open.
Bus &bus_in_use();
// The handle that an open hands out, and the device it stands for.
void *device_handle();
// Marks device 0 open without going through libusb_open, for calls made on
// a key that some earlier open produced; returns its handle.
void *open_for_test();
size_t opened_device();

}  // namespace scripted

#endif  // ZM_SCRIPTED_LIBUSB_H
