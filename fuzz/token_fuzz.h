// token_fuzz.h: what the parts of the token target share: the operation
// and the header that an input starts with, and the calls that run them.
#ifndef ZM_FUZZ_TOKEN_FUZZ_H
#define ZM_FUZZ_TOKEN_FUZZ_H

#include "fuzz_support.h"
#include "scripted_libusb.h"
#include "zm_internal.h"

#include <cstdint>
#include <vector>

namespace token_fuzz {

enum Op : uint8_t {
    kWait,
    kWriteFrame,
    kReadResponse,
    kForceUpdate,
    kGetSerial,
    kGetCapabilities,
    kChallenge,
    kWriteConfig,
    kWriteCommand,
    kWriteNdef,
    kWriteDeviceConfig,
    kWriteScanMap,
    kGetStatus,
    kReadFromKey,
    kCheckFirmware,
    kOpenKey,
    kOpCount
};

struct Case {
    uint8_t op = 0;
    uint32_t flags = 0;
    bool all_bits = false;
    bool want_last_report = false;
    bool with_config = false;
    bool with_access_code = false;
    uint8_t command = 0;
    uint8_t mask = 0;
    uint32_t max_time = 0;
    uint32_t buffer_size = 0;
    uint32_t expected_length = 0;
    int slot = 0;
    std::vector<uint8_t> payload;  // frame payload, challenge or record bytes
    scripted::Bus bus;             // for the open
    int index = 0;
};

// The header of an input; the script follows it.
Case read_case(fuzz::Input &in);

// The stand-in's handle as a key, made once: a key of the library wraps
// the handle with the token lock, which a scripted device has none of.
inline zm_key *fake_key() {
    static zm_key *const key =
        zm::key_around(static_cast<zm_usb_device *>(scripted::device_handle()));
    return key;
}

// The calls on a key (token_calls.cpp; the verified writes in
// token_writes.cpp) and the open (token_fuzz.cpp).
void run_case(const Case &c);
void run_write_config(const Case &c, bool by_slot);
void run_record_write(const Case &c);
void run_open(const Case &c);

}  // namespace token_fuzz

#endif  // ZM_FUZZ_TOKEN_FUZZ_H
