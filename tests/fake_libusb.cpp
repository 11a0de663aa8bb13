// See fake_libusb.h. Implements every libusb function the library calls;
// those the scripts do not cover succeed trivially.
#include "fake_libusb.h"

#include <libusb.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace fake_usb {
namespace {

// Shared by every fake call below with no locking. The script decides the results and the counters
// record the calls.
Script script;
Calls counts;
// libusb_device and libusb_device_handle are opaque: pointers into these
// arrays stand for them.
std::vector<char> device_tokens(64);
std::vector<libusb_device *> device_list;

// Recovers a device's place in the script by pointer distance: a pointer to device_tokens[2] gives
// 2. The pointer must have come from libusb_get_device_list.
size_t index_of(libusb_device *dev) {
    return static_cast<size_t>(reinterpret_cast<char *>(dev) - device_tokens.data());
}

}  // namespace

void reset(const Script &s) {
    script = s;
    counts = {};
}

Script &script_in_use() { return script; }

const Calls &calls() { return counts; }

// A setting must start the string, so one value holds one setting: "init=-3" makes libusb_init
// return -3. An unset variable or other text leaves the default script, and the counters are
// cleared either way.
void load_from_environment() {
    Script s;
    const char *text = std::getenv("FAKE_LIBUSB");
    if (text != nullptr) {
        const std::string wanted = text;
        if (wanted.rfind("init=", 0) == 0) s.init_result = std::atoi(wanted.c_str() + 5);
        if (wanted.rfind("list=", 0) == 0) s.list_result = std::atol(wanted.c_str() + 5);
    }
    reset(s);
}

}  // namespace fake_usb

using namespace fake_usb;

extern "C" {

int libusb_init(libusb_context **ctx) {
    ++counts.init;
    if (ctx != nullptr) *ctx = nullptr;
    return script.init_result;
}

void libusb_exit(libusb_context *) { ++counts.exit; }

ssize_t libusb_get_device_list(libusb_context *, libusb_device ***list) {
    ++counts.get_list;
    // Only a negative list_result has an effect. It returns before *list is written, so the
    // caller's pointer keeps its old value.
    if (script.list_result < 0) return script.list_result;
    device_list.clear();
    for (size_t i = 0; i < script.devices.size(); ++i)
        device_list.push_back(reinterpret_cast<libusb_device *>(&device_tokens[i]));
    // The null ends the array as in libusb and is left out of the returned count. The array
    // belongs to device_list, so the next successful call rebuilds it.
    device_list.push_back(nullptr);
    *list = device_list.data();
    return static_cast<ssize_t>(script.devices.size());
}

void libusb_free_device_list(libusb_device **, int) { ++counts.free_list; }

int libusb_get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc) {
    ++counts.descriptor;
    const Device &d = script.devices.at(index_of(dev));
    std::memset(desc, 0, sizeof(*desc));
    desc->idVendor = d.vendor_id;
    desc->idProduct = d.product_id;
    // The ids are filled in even when the scripted result is an error.
    return d.descriptor_result;
}

libusb_device *libusb_get_device(libusb_device_handle *handle) {
    return reinterpret_cast<libusb_device *>(handle);
}

// The handle is the device pointer under another type, which lets libusb_get_device cast it back.
// Opening one device twice gives equal handles.
int libusb_open(libusb_device *dev, libusb_device_handle **handle) {
    ++counts.open;
    *handle = reinterpret_cast<libusb_device_handle *>(dev);
    return 0;
}

void libusb_close(libusb_device_handle *) { ++counts.close; }

int libusb_kernel_driver_active(libusb_device_handle *, int) { return 0; }
int libusb_detach_kernel_driver(libusb_device_handle *, int) { return 0; }
int libusb_attach_kernel_driver(libusb_device_handle *, int) { return 0; }
int libusb_get_configuration(libusb_device_handle *, int *config) {
    *config = 1;
    return 0;
}
int libusb_set_configuration(libusb_device_handle *, int) { return 0; }
int libusb_claim_interface(libusb_device_handle *, int) { return 0; }
int libusb_release_interface(libusb_device_handle *, int) { return 0; }

// Answers every GET_REPORT with an idle status report, so an open succeeds.
int libusb_control_transfer(libusb_device_handle *, uint8_t request_type, uint8_t, uint16_t,
                            uint16_t, unsigned char *data, uint16_t length, unsigned int) {
    // The direction is the top bit: 0xA1 has it and gets a reply, 0x21 does not and leaves data
    // untouched. Both report the full length as transferred.
    if (request_type & LIBUSB_ENDPOINT_IN) {
        std::memset(data, 0, length);
        if (length > 1) data[1] = 3;  // firmware major version
    }
    return length;
}

}  // extern "C"
