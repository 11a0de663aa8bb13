// control.cpp: the control requests a device answers on endpoint 0, for
// both routes: the standard requests of a full-speed device and, for a
// token, the HID class requests of its boot-keyboard interface, with the
// feature reports going to its Token. The rules are listed in
// `zmemu --help`.
#include "bus.h"
#include "descriptors.h"

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <span>

namespace zmemu {

namespace {

// bmRequestType's recipient, in its low five bits.
constexpr uint8_t kToDevice = 0x00, kToInterface = 0x01, kToEndpoint = 0x02;

enum StandardRequest : uint8_t {
    get_status = 0x00,
    clear_feature = 0x01,
    set_feature = 0x03,
    get_descriptor = 0x06,
    get_configuration = 0x08,
    get_interface = 0x0A,
};

enum HidRequest : uint8_t {
    get_report = 0x01,
    get_idle = 0x02,
    get_protocol = 0x03,
    set_report = 0x09,
    set_idle = 0x0A,
    set_protocol = 0x0B,
};

constexpr uint16_t kEndpointHalt = 0;  // feature selector
constexpr uint8_t kInterruptIn = 0x81;
constexpr uint16_t kFeatureReport = 0x0300;  // report type 3, report id 0

// The data stage of an IN request (cut to wLength by the caller), empty
// for an OUT request, or none: the request stalls.
using Reply = std::optional<std::vector<uint8_t>>;
const Reply kStall = std::nullopt;
const Reply kDone = std::vector<uint8_t>{};
Reply bytes(std::initializer_list<uint8_t> data) { return std::vector<uint8_t>(data); }

bool is_interface_zero(const Transfer &t) { return t.index == 0; }
bool has_endpoint(const Device &d, uint16_t index) {
    return index == 0 || (d.token && index == kInterruptIn);
}

// Every answer has the signature of ControlRequest::answer, which cppcheck misses.
// cppcheck-suppress constParameter
Reply status(Device &d, const Transfer &t) {
    switch (t.request_type & 0x1F) {
    case kToDevice:  // bus powered, no remote wakeup
        return t.index == 0 ? bytes({0, 0}) : kStall;
    case kToInterface:
        return is_interface_zero(t) ? bytes({0, 0}) : kStall;
    case kToEndpoint:
        if (!has_endpoint(d, t.index))
            return kStall;
        return bytes({uint8_t(t.index == kInterruptIn && d.usb.halted), 0});
    }
    return kStall;
}

// Only the interrupt endpoint's halt can be set and cleared: the default
// pipe need not have it, and without remote wakeup in its configuration
// the device has no feature of its own.
Reply endpoint_halt(Device &d, const Transfer &t) {
    if (t.value != kEndpointHalt || !d.token || t.index != kInterruptIn || t.length != 0)
        return kStall;
    d.usb.halted = t.request == set_feature;
    return kDone;
}

// cppcheck-suppress constParameter
Reply device_descriptor_request(Device &d, const Transfer &t) {
    const uint8_t type = uint8_t(t.value >> 8), index = uint8_t(t.value);
    switch (type) {
    case kDescriptorDevice:
        return index == 0 ? Reply(device_descriptor(d.config)) : kStall;
    case kDescriptorConfiguration:
        return index == 0 ? Reply(configuration_descriptor(d.config)) : kStall;
    case kDescriptorString:
        return string_descriptor(d.config, index, t.index);
    }
    // Device qualifier and other-speed configuration belong to high-speed
    // devices; no debug port, no BOS (USB 2.0 without LPM); interface and
    // endpoint descriptors come only inside the configuration.
    return kStall;
}

// cppcheck-suppress constParameter
Reply interface_descriptor_request(Device &d, const Transfer &t) {
    if (!d.token || !is_interface_zero(t) || (t.value & 0xFF) != 0)
        return kStall;
    switch (t.value >> 8) {
    case kDescriptorHid:
        return hid_descriptor(d.config);
    case kDescriptorReport:
        return report_descriptor(d.config);
    }
    return kStall;  // no physical descriptor
}

Reply configuration(Device &d, const Transfer &) {
    return bytes({uint8_t(d.counters.configuration)});
}

Reply alternate_setting(Device &, const Transfer &t) {
    return is_interface_zero(t) ? bytes({0}) : kStall;
}

// The HID class requests: the interface must be the token's.
Reply feature_report_in(Device &d, const Transfer &t) {
    if (t.value != kFeatureReport)
        return kStall;
    if (t.length == 0)  // nothing to carry: the token's next report stays
        return kDone;
    const Report r = d.token->send();
    return std::vector<uint8_t>(r.begin(), r.end());
}

Reply feature_report_out(Device &d, const Transfer &t) {
    if (t.value != kFeatureReport || t.length != 8)
        return kStall;
    d.token->receive(t.data);
    return kDone;
}

// The device has no report ids, so id 0 (all reports) is the only one.
Reply idle_in(Device &d, const Transfer &t) { return t.value == 0 ? bytes({d.usb.idle}) : kStall; }

Reply idle_out(Device &d, const Transfer &t) {
    if ((t.value & 0xFF) != 0 || t.length != 0)
        return kStall;
    d.usb.idle = uint8_t(t.value >> 8);
    return kDone;
}

Reply protocol_in(Device &d, const Transfer &t) {
    return t.value == 0 ? bytes({d.usb.protocol}) : kStall;
}

Reply protocol_out(Device &d, const Transfer &t) {
    if (t.value > 1 || t.length != 0)
        return kStall;
    d.usb.protocol = uint8_t(t.value);
    return kDone;
}

// A request the device answers, and how.
struct ControlRequest {
    uint8_t request_type;
    uint8_t request;
    bool hid;  // a HID class request to a token's interface 0
    Reply (*answer)(Device &d, const Transfer &t);
};

// bmRequestType: 0x80 device to host, 0x20 class request, then the
// recipient (0 device, 1 interface, 2 endpoint).
constexpr ControlRequest kRequests[] = {
    {0x80, get_status, false, status},
    {0x81, get_status, false, status},
    {0x82, get_status, false, status},
    {0x02, clear_feature, false, endpoint_halt},
    {0x02, set_feature, false, endpoint_halt},
    {0x80, get_descriptor, false, device_descriptor_request},
    {0x81, get_descriptor, false, interface_descriptor_request},
    {0x80, get_configuration, false, configuration},
    {0x81, get_interface, false, alternate_setting},
    {0xA1, get_report, true, feature_report_in},
    {0x21, set_report, true, feature_report_out},
    {0xA1, get_idle, true, idle_in},
    {0x21, set_idle, true, idle_out},
    {0xA1, get_protocol, true, protocol_in},
    {0x21, set_protocol, true, protocol_out},
};

Reply answer(Device &d, const Transfer &t) {
    for (const ControlRequest &r : kRequests) {
        if (r.request_type != t.request_type || r.request != t.request)
            continue;
        if (r.hid && (!d.token || !is_interface_zero(t)))
            return kStall;
        return r.answer(d, t);
    }
    return kStall;
}

}  // namespace

int serve_control(Device &d, Transfer &t, UMockdevIoctlData *buffer, size_t offset, unsigned n) {
    unsigned cut = t.length;
    for (auto [nth, bytes] : d.config.shorts)
        if (nth == n)
            cut = std::min(cut, bytes);
    if (!t.in) {
        std::copy_n(buffer->data + offset, std::min<size_t>(t.length, t.data.size()),
                    t.data.begin());
        t.result = int(cut);
        // A data stage cut short never reached the device whole: it is lost.
        if (cut < t.length || answer(d, t))
            return 0;
    } else if (const Reply reply = answer(d, t)) {
        const size_t moved = std::min<size_t>(reply->size(), cut);
        std::copy_n(reply->begin(), std::min(moved, t.data.size()), t.data.begin());
        umockdev_ioctl_data_update(buffer, offset, const_cast<guint8 *>(reply->data()), int(moved));
        t.result = int(moved);
        return 0;
    }
    t.result = -EPIPE;
    return -EPIPE;
}

}  // namespace zmemu
