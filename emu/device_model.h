// device_model.h: what an emulated device is, apart from how it is asked
// for: the operations that fault rules count, the rules themselves, and the
// configuration of each device and of the bus. The option parser
// (options.h) fills these in; the descriptors, the bus and the routes to a
// device read them.
#ifndef ZMEMU_DEVICE_MODEL_H
#define ZMEMU_DEVICE_MODEL_H

#include "token.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zmemu {

// The operations that fault rules count, one counter each per device.
enum class Op { open, claim, release, transfer, getdriver, detach, attach, setconfig };

struct OpRow {
    Op op;
    const char *name;  // as --fail and --stats write it
    // For a rule that names none: what the operation most often meets on a
    // real bus.
    int default_errno;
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

inline constexpr unsigned kDefaultCollections = 1;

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
    // Top-level collections of a token's report descriptor.
    unsigned collections = kDefaultCollections;
    // The manufacturer, product and serial-number strings (string indexes
    // 1, 2, 3): unset gives the default (descriptors.h), empty none.
    std::array<std::optional<std::string>, 3> strings;
};

struct BusConfig {
    std::vector<DeviceConfig> devices;  // in the order libusb lists them
};

}  // namespace zmemu

#endif  // ZMEMU_DEVICE_MODEL_H
