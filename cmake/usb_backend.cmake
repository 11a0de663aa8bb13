# Which USB backend the library is built with. libusb (the default) takes
# interface 0 from the kernel's HID driver while a token is open; hidapi
# leaves the driver bound and sends feature reports through it (Linux
# hidraw, and the native HID APIs on macOS and Windows).
#
#   ZM_USB_BACKEND_SOURCE   the backend's source file, under lib/
#   ZM_USB_BACKEND_TARGET   the imported target the library links
#   ZM_USB_BACKEND_PC       the backend's pkg-config module
#   ZM_USB_BACKEND_LIBS     what a static link of callers needs (Libs.private)
set(ZM_USB_BACKEND "libusb" CACHE STRING "USB backend of the library: libusb or hidapi")
set_property(CACHE ZM_USB_BACKEND PROPERTY STRINGS libusb hidapi)

if(ZM_USB_BACKEND STREQUAL "libusb")
  set(ZM_USB_BACKEND_SOURCE zmcore_libusb-1.0.cpp)
  set(ZM_USB_BACKEND_TARGET PkgConfig::LIBUSB)
  set(ZM_USB_BACKEND_PC libusb-1.0)
  set(ZM_USB_BACKEND_LIBS -lusb-1.0)
elseif(ZM_USB_BACKEND STREQUAL "hidapi")
  # The hidraw flavour: the libusb flavour of hidapi would detach the
  # driver just as the libusb backend does.
  pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
  set(ZM_USB_BACKEND_SOURCE zmcore_hidapi.cpp)
  set(ZM_USB_BACKEND_TARGET PkgConfig::HIDAPI)
  set(ZM_USB_BACKEND_PC hidapi-hidraw)
  set(ZM_USB_BACKEND_LIBS -lhidapi-hidraw)
else()
  message(FATAL_ERROR "ZM_USB_BACKEND must be libusb or hidapi, not '${ZM_USB_BACKEND}'")
endif()
