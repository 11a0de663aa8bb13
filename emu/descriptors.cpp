// descriptors.cpp: see descriptors.h; the rules are listed in `zmemu --help`.
#include "descriptors.h"

#include <cstdio>

namespace zmemu {

namespace {

// Linux keeps a HID device's name in 128 bytes and its unique id in 64,
// each with its terminating zero.
constexpr size_t kHidNameBytes = 127;
constexpr size_t kHidUniqBytes = 63;

uint8_t lo(unsigned v) { return uint8_t(v & 0xFF); }
uint8_t hi(unsigned v) { return uint8_t(v >> 8 & 0xFF); }

// The multi-byte forms of UTF-8: lead bytes, continuation bytes, the
// least code point each may carry (smaller ones are overlong) and the bits
// of the lead byte that belong to it.
struct Utf8Form {
    uint8_t first_lead, last_lead;
    size_t more;
    char32_t least;
    uint8_t lead_bits;
};
constexpr Utf8Form kUtf8Forms[] = {
    {0xC2, 0xDF, 1, 0x80, 0x1F},
    {0xE0, 0xEF, 2, 0x800, 0x0F},
    {0xF0, 0xF4, 3, 0x10000, 0x07},
};

// The code points of UTF-8 text, or none when it is not well-formed
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::u32string> code_points(std::string_view text) {
    std::u32string points;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = uint8_t(text[i++]);
        if (lead < 0x80) {
            points += lead;
            continue;
        }
        const Utf8Form *form = nullptr;
        for (const Utf8Form &f : kUtf8Forms)
            if (lead >= f.first_lead && lead <= f.last_lead)
                form = &f;
        if (!form || text.size() - i < form->more)
            return std::nullopt;
        char32_t point = lead & form->lead_bits;
        for (size_t k = 0; k < form->more; ++k) {
            const auto next = uint8_t(text[i++]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            point = point << 6 | (next & 0x3F);
        }
        if (point < form->least || (point >= 0xD800 && point < 0xE000) || point > 0x10FFFF)
            return std::nullopt;
        points += point;
    }
    return points;
}

std::u16string utf16(const std::u32string &points) {
    std::u16string units;
    for (char32_t p : points) {
        if (p < 0x10000) {
            units += char16_t(p);
        } else {
            units += char16_t(0xD800 + ((p - 0x10000) >> 10));
            units += char16_t(0xDC00 + ((p - 0x10000) & 0x3FF));
        }
    }
    return units;
}

// At most `bytes` bytes of text, cut before a character, not inside one.
std::string cut_utf8(std::string text, size_t bytes) {
    if (text.size() <= bytes)
        return text;
    while (bytes > 0 && (uint8_t(text[bytes]) & 0xC0) == 0x80)
        --bytes;
    text.resize(bytes);
    return text;
}

}  // namespace

const char *string_problem(std::string_view text) {
    if (text.empty())
        return "a string needs at least one character";
    auto points = code_points(text);
    if (!points)
        return "not UTF-8";
    for (char32_t p : *points)
        if (p < 0x20 || p == 0x7F)
            return "a string holds no control characters";
    if (utf16(*points).size() > kMaxStringUnits)
        return "a string has at most 126 UTF-16 units";
    return nullptr;
}

std::optional<std::string> string_text(const DeviceConfig &config, UsbString which) {
    const auto &set = config.strings[string_slot(which)];
    if (set)
        return set->empty() ? std::nullopt : set;
    if (!config.token)
        return std::nullopt;
    switch (which) {
    case UsbString::manufacturer:
        return kDefaultManufacturer;
    case UsbString::product:
        return kDefaultProduct;
    case UsbString::serial:
        return std::to_string(config.token->serial);
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> string_descriptor(const DeviceConfig &config, uint8_t index,
                                                      uint16_t language) {
    if (index == 0)
        return std::vector<uint8_t>{4, kDescriptorString, lo(kLanguage), hi(kLanguage)};
    if (index > 3 || language != kLanguage)
        return std::nullopt;
    auto text = string_text(config, UsbString(index));
    if (!text)
        return std::nullopt;
    // Options are checked when they are read; a text that fails here is
    // left out rather than sent malformed.
    auto points = code_points(*text);
    if (!points)
        return std::nullopt;
    std::u16string units = utf16(*points);
    if (units.size() > kMaxStringUnits)
        return std::nullopt;
    std::vector<uint8_t> d{uint8_t(2 + 2 * units.size()), kDescriptorString};
    for (char16_t u : units) {
        d.push_back(lo(u));
        d.push_back(hi(u));
    }
    return d;
}

std::vector<uint8_t> report_descriptor(const DeviceConfig &config) {
    std::vector<uint8_t> d = {
        0x06, 0x00, 0xFF,  // usage page (vendor defined 0xFF00)
        0x09, 0x01,        // usage 1
        0xA1, 0x01,        // collection (application)
        0x15, 0x00,        //   logical minimum 0
        0x26, 0xFF, 0x00,  //   logical maximum 255
        0x75, 0x08,        //   report size 8 bits
        0x95, 0x08,        //   report count 8
        0x09, 0x01,        //   usage 1
        0xB1, 0x02,        //   feature (data, variable, absolute)
        0xC0,              // end collection
    };
    // A report in another collection would need report ids, and with ids
    // the token's feature report would have to carry one: the other
    // collections stay empty.
    for (unsigned usage = 2; usage <= config.collections && usage <= kMaxCollections; ++usage)
        d.insert(d.end(), {0x09, uint8_t(usage), 0xA1, 0x01, 0xC0});
    return d;
}

uint16_t bcd_device(const DeviceConfig &c) {
    if (!c.token)
        return 0x0100;
    const auto &v = c.token->version;
    return uint16_t(v[0] << 8 | (v[1] & 0xF) << 4 | (v[2] & 0xF));
}

std::vector<uint8_t> device_descriptor(const DeviceConfig &c) {
    const unsigned bcd = bcd_device(c);
    auto index = [&c](UsbString which) {
        return uint8_t(string_text(c, which) ? unsigned(which) : 0);
    };
    return {
        18, kDescriptorDevice, 0x00, 0x02, 0x00, 0x00, 0x00, 64,  // USB 2.0, class per interface
        lo(c.vendor_id), hi(c.vendor_id), lo(c.product_id), hi(c.product_id),
        lo(bcd), hi(bcd),
        index(UsbString::manufacturer), index(UsbString::product), index(UsbString::serial),
        1,  // one configuration
    };
}

std::vector<uint8_t> hid_descriptor(const DeviceConfig &config) {
    const size_t report = report_descriptor(config).size();
    // HID 1.11, one report descriptor
    return {9, kDescriptorHid, 0x11, 0x01, 0, 1, kDescriptorReport, lo(unsigned(report)),
            hi(unsigned(report))};
}

std::vector<uint8_t> configuration_descriptor(const DeviceConfig &c) {
    const bool hid = c.token.has_value();
    const unsigned total = hid ? 9 + 9 + 9 + 7 : 9 + 9;
    std::vector<uint8_t> d = {9, kDescriptorConfiguration, lo(total), hi(total), 1, 1, 0, 0x80,
                              50};  // bus powered, 100 mA
    if (!hid) {
        d.insert(d.end(),
                 {9, kDescriptorInterface, 0, 0, 0, 0xFF, 0x00, 0x00, 0});  // vendor specific
        return d;
    }
    d.insert(d.end(),
             {9, kDescriptorInterface, 0, 0, 1, 0x03, 0x01, 0x01, 0});  // HID boot keyboard
    const auto hid_part = hid_descriptor(c);
    d.insert(d.end(), hid_part.begin(), hid_part.end());
    d.insert(d.end(),
             {7, kDescriptorEndpoint, 0x81, 0x03, 8, 0, 10});  // interrupt IN, 8 bytes, 10 ms
    return d;
}

std::vector<uint8_t> descriptors(const DeviceConfig &config) {
    std::vector<uint8_t> d = device_descriptor(config);
    const auto configuration = configuration_descriptor(config);
    d.insert(d.end(), configuration.begin(), configuration.end());
    return d;
}

std::string hid_name(const DeviceConfig &config) {
    const auto manufacturer = string_text(config, UsbString::manufacturer);
    const auto product = string_text(config, UsbString::product);
    std::string name = manufacturer.value_or("");
    if (product)
        name += (manufacturer ? " " : "") + *product;
    if (name.empty()) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "HID %04x:%04x", unsigned(config.vendor_id),
                      unsigned(config.product_id));
        name = ids;
    }
    return cut_utf8(name, kHidNameBytes);
}

std::string hid_uniq(const DeviceConfig &config) {
    return cut_utf8(string_text(config, UsbString::serial).value_or(""), kHidUniqBytes);
}

}  // namespace zmemu
