# The cost of `zminfo -a -c` against the emulator, query by query, beside
# the protocol's minimum; and the cost of opening a token as the bus grows.
if(TARGET zmemu_core AND ZM_USB_BACKEND STREQUAL "libusb")
  set(ZM_WRAPPED_LIBUSB_CALLS
    libusb_init libusb_exit libusb_get_device_list libusb_free_device_list libusb_get_device
    libusb_get_device_descriptor libusb_open libusb_close libusb_kernel_driver_active
    libusb_detach_kernel_driver libusb_attach_kernel_driver libusb_get_configuration
    libusb_set_configuration libusb_claim_interface libusb_release_interface
    libusb_control_transfer)
  list(TRANSFORM ZM_WRAPPED_LIBUSB_CALLS PREPEND "-Wl,--wrap=" OUTPUT_VARIABLE _wraps)
  add_executable(zm_token_bench bench_token.cpp)
  target_link_libraries(zm_token_bench PRIVATE zemro_static zmemu_core)
  target_link_options(zm_token_bench PRIVATE ${_wraps})
  target_compile_definitions(zm_token_bench PRIVATE
    ZMEMU_PATH="$<TARGET_FILE:zmemu>" ZMINFO_PATH="$<TARGET_FILE:zminfo>")
  add_dependencies(zm_token_bench zmemu zminfo)
endif()
