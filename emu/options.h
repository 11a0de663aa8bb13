// options.h: the option words that describe an emulated bus. The launcher
// and the in-process Bus read the same words, so a test written against one
// can be replayed with the other.
#ifndef ZMEMU_OPTIONS_H
#define ZMEMU_OPTIONS_H

#include "token.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zmemu {

// The operations that fault rules count, one counter each per device.
enum class Op { open, claim, release, transfer, getdriver, detach, attach, setconfig };

struct OpRow {
    Op op;
    const char *name;   // as --fail and --stats write it
    int default_errno;  // a rule that names none: what the operation most often meets on a real bus
};
inline constexpr std::array<OpRow, 8> kOps{{
    {Op::open, "open", ENODEV},
    {Op::claim, "claim", EBUSY},
    {Op::release, "release", EINVAL},
    {Op::transfer, "transfer", EPIPE},
    {Op::getdriver, "getdriver", EIO},
    {Op::detach, "detach", EINVAL},
    {Op::attach, "attach", EINVAL},
    {Op::setconfig, "setconfig", EBUSY},
}};
inline constexpr int kOpCount = int(kOps.size());
constexpr bool ops_in_order() {
    for (size_t i = 0; i < kOps.size(); ++i)
        if (kOps[i].op != Op(i))
            return false;
    return true;
}
static_assert(ops_in_order(), "kOps is in the order of Op, a row each");

inline const char *op_name(Op op) { return kOps[size_t(op)].name; }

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
    unsigned collections = 1;  // top-level collections of a token's report descriptor
    // The manufacturer, product and serial-number strings (string indexes
    // 1, 2, 3): unset gives the default (descriptors.h), empty none.
    std::array<std::optional<std::string>, 3> strings;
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

// "open ENODEV, claim EBUSY, ...": the errno of a --fail rule that names none.
std::string fault_defaults_help();

// text's words in lines of at most width columns, each indented by indent.
std::string fill(std::string_view text, size_t indent, size_t width = 78);

// The whole `zmemu --help` text (help.cpp).
std::string help_text();

}  // namespace zmemu

#endif  // ZMEMU_OPTIONS_H
