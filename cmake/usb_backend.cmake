# Which USB backend the library is built with, and everything the rest of
# the build needs to know of it: the other CMake files read these variables
# and never test ZM_USB_BACKEND themselves. libusb (the default) takes
# interface 0 from the kernel's HID driver while a token is open; hidapi
# leaves the driver bound and sends feature reports through it (Linux
# hidraw, and the native HID APIs on macOS and Windows). Either is one file
# of lib/usb/ behind the seam lib/usb/zm_usb.h; the core takes the token
# lock (lib/zmcore_lock.cpp) whichever is built.
#
#   ZM_USB_BACKEND_SOURCE      the backend's source file, under lib/ (lib/usb/NAME.cpp)
#   ZM_USB_BACKEND_TARGET      the imported target the library links
#   ZM_USB_BACKEND_PC          the backend's pkg-config module
#   ZM_USB_BACKEND_LIBS        what a static link of callers needs (Libs.private)
#   ZM_USB_BACKEND_PACKAGE     the Debian package that builds it
#   ZM_USB_BACKEND_DEFINE      the define of the tests and benchmarks that
#                              state what differs (tests/backend.h), or empty
#   ZM_USB_BACKEND_TESTS       tests of what only this backend does, under tests/
#   ZM_USB_BACKEND_SCRIPTABLE  ON when the libusb stand-in (tests/scripted_libusb.h)
#                              can stand in for the backend's USB stack
#   ZM_USB_BACKEND_UDEV_SUBSYSTEM  the subsystem whose device nodes it opens
#   ZM_USB_BACKEND_UDEV_RULE   the udev rule that gives a user a token of
#                              ids <VID>:<PID> (four lower-case hex digits)
set(ZM_USB_BACKEND "libusb" CACHE STRING "USB backend of the library: libusb or hidapi")
set_property(CACHE ZM_USB_BACKEND PROPERTY STRINGS libusb hidapi)

if(ZM_USB_BACKEND STREQUAL "libusb")
  set(ZM_USB_BACKEND_SOURCE usb/libusb.cpp)
  set(ZM_USB_BACKEND_TARGET PkgConfig::LIBUSB)
  set(ZM_USB_BACKEND_PC libusb-1.0)
  set(ZM_USB_BACKEND_LIBS -lusb-1.0)
  set(ZM_USB_BACKEND_PACKAGE libusb-1.0-0-dev)
  set(ZM_USB_BACKEND_DEFINE "")
  set(ZM_USB_BACKEND_TESTS "")
  set(ZM_USB_BACKEND_SCRIPTABLE ON)
  # libusb opens the USB device's usbfs node.
  set(ZM_USB_BACKEND_UDEV_SUBSYSTEM usb)
  set(ZM_USB_BACKEND_UDEV_RULE
    [=[SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="<VID>", ATTR{idProduct}=="<PID>", TAG+="uaccess"]=])
elseif(ZM_USB_BACKEND STREQUAL "hidapi")
  # The hidraw flavour: the libusb flavour of hidapi would detach the
  # driver just as the libusb backend does.
  set(ZM_USB_BACKEND_PACKAGE libhidapi-dev)
  pkg_check_modules(HIDAPI IMPORTED_TARGET hidapi-hidraw)
  if(NOT HIDAPI_FOUND)
    message(FATAL_ERROR "the hidapi backend needs hidapi-hidraw (Debian: ${ZM_USB_BACKEND_PACKAGE})")
  endif()
  set(ZM_USB_BACKEND_SOURCE usb/hidapi.cpp)
  set(ZM_USB_BACKEND_TARGET PkgConfig::HIDAPI)
  set(ZM_USB_BACKEND_PC hidapi-hidraw)
  set(ZM_USB_BACKEND_LIBS -lhidapi-hidraw)
  set(ZM_USB_BACKEND_DEFINE ZM_USB_BACKEND_HIDAPI)
  set(ZM_USB_BACKEND_TESTS test_lib_hidapi.cpp)
  set(ZM_USB_BACKEND_SCRIPTABLE OFF)
  # hidapi opens the token's hidraw node; the ids are the USB device's, a
  # parent of that node.
  set(ZM_USB_BACKEND_UDEV_SUBSYSTEM hidraw)
  set(ZM_USB_BACKEND_UDEV_RULE
    [=[KERNEL=="hidraw*", SUBSYSTEM=="hidraw", ATTRS{idVendor}=="<VID>", ATTRS{idProduct}=="<PID>", TAG+="uaccess"]=])
else()
  message(FATAL_ERROR "ZM_USB_BACKEND must be libusb or hidapi, not '${ZM_USB_BACKEND}'")
endif()

# The facts that scripts outside CMake need (scripts/check-install.sh), one
# NAME=value a line, so that no script states them again.
set(ZM_USB_BACKEND_FACTS "")
foreach(fact ZM_USB_BACKEND ZM_USB_BACKEND_PC ZM_USB_BACKEND_LIBS ZM_USB_BACKEND_PACKAGE
             ZM_USB_BACKEND_UDEV_SUBSYSTEM ZM_USB_BACKEND_UDEV_RULE)
  string(APPEND ZM_USB_BACKEND_FACTS "${fact}=${${fact}}\n")
endforeach()
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/usb_backend.txt" CONTENT "${ZM_USB_BACKEND_FACTS}"
  @ONLY)
