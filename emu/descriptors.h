// descriptors.h: what an emulated device says about itself: its USB
// descriptors, its strings and, for a token, its HID report descriptor.
// The control requests of the usbfs route, the hidraw ioctls and the sysfs
// records all read them from here, so that no two of them can disagree.
#ifndef ZMEMU_DESCRIPTORS_H
#define ZMEMU_DESCRIPTORS_H

#include "device_model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zmemu {

// Descriptor types, as GET_DESCRIPTOR names them in its wValue's high byte.
enum DescriptorType : uint8_t {
    kDescriptorDevice = 0x01,
    kDescriptorConfiguration = 0x02,
    kDescriptorString = 0x03,
    kDescriptorInterface = 0x04,
    kDescriptorEndpoint = 0x05,
    kDescriptorHid = 0x21,
    kDescriptorReport = 0x22,
};

// String indexes of the device descriptor; 0 is the language table.
enum class UsbString : uint8_t { manufacturer = 1, product = 2, serial = 3 };
// Where DeviceConfig::strings keeps one.
constexpr size_t string_slot(UsbString which) { return size_t(which) - 1; }
inline constexpr uint16_t kLanguage = 0x0409;  // English (United States), the only one
inline constexpr unsigned kMaxCollections = 255;
inline constexpr size_t kMaxStringUnits = 126;  // UTF-16 units that fit a one-byte bLength

// Defaults of a token's strings; its serial-number string defaults to the
// token's serial number in decimal. A device that is no token has none.
inline constexpr char kDefaultManufacturer[] = "zmemu";
inline constexpr char kDefaultProduct[] = "Emulated Token";

// Why text cannot be a string of the device (not UTF-8, a control
// character, empty, longer than kMaxStringUnits), or null when it can.
const char *string_problem(std::string_view text);

// The text of one of the device's strings, or none when it has none.
std::optional<std::string> string_text(const DeviceConfig &config, UsbString which);

// GET_DESCRIPTOR(STRING, index) in language `language`: index 0 is the
// language table (any language), 1..3 the strings in kLanguage; none for
// an index or language the device does not have.
std::optional<std::vector<uint8_t>> string_descriptor(const DeviceConfig &config, uint8_t index,
                                                      uint16_t language);

// A token's report descriptor: `collections` vendor-defined application
// collections (usage page 0xFF00, usages 1, 2, ...); the first holds the
// 8-byte feature report (no report id), the others nothing.
std::vector<uint8_t> report_descriptor(const DeviceConfig &config);

// bcdDevice: a token's firmware version A.B.C as 0xAABC, else 0x0100.
uint16_t bcd_device(const DeviceConfig &config);
std::vector<uint8_t> device_descriptor(const DeviceConfig &config);
// The configuration descriptor with its interface, HID and endpoint
// descriptors: a token is a HID boot keyboard (interface 0) with one
// interrupt IN endpoint 0x81; any other device has one vendor-specific
// interface without endpoints.
std::vector<uint8_t> configuration_descriptor(const DeviceConfig &config);
// A token's HID descriptor, as it stands in its configuration descriptor.
std::vector<uint8_t> hid_descriptor(const DeviceConfig &config);
// The sysfs `descriptors` record: device descriptor, then configuration.
std::vector<uint8_t> descriptors(const DeviceConfig &config);

// The HID device's name and unique id as Linux's USB HID driver makes them
// (HID_NAME, HID_UNIQ): manufacturer and product joined by a space, else
// "HID VVVV:PPPP"; the serial-number string, else empty.
std::string hid_name(const DeviceConfig &config);
std::string hid_uniq(const DeviceConfig &config);

}  // namespace zmemu

#endif  // ZMEMU_DESCRIPTORS_H
