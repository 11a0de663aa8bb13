// What the tests that run against both USB backends need to know of the
// one they were built with: the few things a caller sees differ.
#ifndef ZM_TESTS_BACKEND_H
#define ZM_TESTS_BACKEND_H

#include <string>
#include <vector>

#ifdef ZM_USB_BACKEND_HIDAPI
inline constexpr bool kHidapi = true;
#else
inline constexpr bool kHidapi = false;
#endif
inline constexpr const char *kBackendName = kHidapi ? "hidapi" : "libusb";

// zm_usb_strerror's text: libusb's name of the error, or hidapi's text of
// the failed call.
inline const char *usb_text(const char *libusb, const char *hidapi) {
    return kHidapi ? hidapi : libusb;
}

// hidapi reaches a token through its hidraw node, which exists only while
// the kernel's HID driver holds interface 0, as it does on a real system;
// the emulator's tokens have no driver bound unless asked. libusb builds
// get the words unchanged.
inline std::vector<std::string> for_backend(std::vector<std::string> words) {
    if (!kHidapi) return words;
    std::vector<std::string> out;
    bool any_device = false;
    for (const auto &w : words) {
        out.push_back(w);
        if (w.rfind("--token", 0) == 0) out.push_back("--kernel-driver");
        any_device = any_device || w.rfind("--token", 0) == 0 || w.rfind("--device", 0) == 0;
    }
    // Options before the first device apply to a token added for them.
    if (!any_device) out.push_back("--kernel-driver");
    return out;
}

// The place of the index-th device of the bus in the backend's device order:
// libusb lists the emulator's devices in the order they were given, hidapi in
// the string order of their sysfs paths, which is the reverse.
inline size_t listed(size_t index, size_t count) {
    return kHidapi ? count - 1 - index : index;
}

#endif
