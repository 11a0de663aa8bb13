// Loads the fake libusb's script from the environment before main runs,
// for programs run as processes by the tests.
#include "fake_libusb.h"

namespace {
const int loaded = (fake_usb::load_from_environment(), 0);
}
