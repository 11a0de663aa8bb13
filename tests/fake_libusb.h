// A link-time stand-in for the libusb calls that the real libusb cannot be
// made to fail: start-up, the device list and the descriptor read. Only
// the tests that need those failures link it, in place of libusb.
#ifndef FAKE_LIBUSB_H
#define FAKE_LIBUSB_H

#include <cstdint>
#include <vector>

namespace fake_usb {

struct Device {
    uint16_t vendor_id;
    uint16_t product_id;
    int descriptor_result = 0;  // what libusb_get_device_descriptor returns
};

struct Script {
    int init_result = 0;
    long list_result = -1;  // < 0: that error; otherwise the devices are listed
    std::vector<Device> devices;
};

struct Calls {
    int init = 0, exit = 0, get_list = 0, free_list = 0, descriptor = 0, open = 0, close = 0;
};

// Replaces the script and clears the call counts.
void reset(const Script &script);
Script &script_in_use();  // for changing a device once it is open
const Calls &calls();

// Reads a script from FAKE_LIBUSB in the environment ("init=-1",
// "list=-1", "list=0"), for tools run as processes by the tests.
void load_from_environment();

}  // namespace fake_usb

#endif
