// options.h: the option words that describe an emulated bus. The launcher
// and the in-process Bus read the same words, so a test written against one
// can be replayed with the other.
#ifndef ZMEMU_OPTIONS_H
#define ZMEMU_OPTIONS_H

#include "token.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zmemu {

// The operations that fault rules count, one counter each per device.
enum class Op { open, claim, release, transfer, getdriver, detach, attach, setconfig };
inline constexpr int kOpCount = 8;
const char *op_name(Op op);

// The n-th occurrence of op (counted from 1), or every one from the n-th
// on, fails with err.
struct FaultRule {
    Op op;
    unsigned nth;
    bool and_later;
    int err;
};

struct DeviceConfig {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::optional<TokenOptions> token;  // empty: a plain, non-token device
    bool kernel_driver = false;
    bool configured = true;
    std::vector<FaultRule> faults;
    std::vector<std::pair<unsigned, unsigned>> shorts;  // (n-th transfer, bytes)
    unsigned unplug_at = 0;  // 0: never
    // Milliseconds after COMMAND starts (Bus::start_clock); none: plugged
    // in from the start, or never unplugged that way.
    std::optional<unsigned> plug_at_ms;
    std::optional<unsigned> unplug_at_ms;
};

struct BusConfig {
    std::vector<DeviceConfig> devices;  // in the order libusb lists them
};

struct OptionError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Reads the words in order; throws OptionError naming the bad word.
BusConfig parse_options(const std::vector<std::string> &words);

// The option list of `zmemu --help`, one entry per option word.
std::string options_help();

// The whole `zmemu --help` text (help.cpp).
std::string help_text();

}  // namespace zmemu

#endif  // ZMEMU_OPTIONS_H
