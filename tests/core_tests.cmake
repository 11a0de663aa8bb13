# Library tests that need no emulator: codecs, error state, the C header,
# the real libusb with no device, and the link-time libusb stand-in.
add_executable(zm_core_tests test_codec.cpp test_errors.cpp)
target_link_libraries(zm_core_tests PRIVATE zemro_static GTest::gtest_main)
gtest_discover_tests(zm_core_tests)

add_executable(zm_no_device_test test_no_device.cpp)
target_link_libraries(zm_no_device_test PRIVATE zemro_static GTest::gtest_main)
gtest_discover_tests(zm_no_device_test)

add_executable(zm_c_api_test test_c_api.c)
target_link_libraries(zm_c_api_test PRIVATE zemro)
# Linked as C++ so that a sanitizer build brings the C++ parts of its runtime.
set_target_properties(zm_c_api_test PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF LINKER_LANGUAGE CXX)
add_test(NAME c_api COMMAND zm_c_api_test)

# The libusb stand-in serves only the libusb backend.
if(ZM_USB_BACKEND STREQUAL "libusb")
  add_library(fake_libusb STATIC fake_libusb.cpp)
  target_include_directories(fake_libusb PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${LIBUSB_INCLUDE_DIRS})

  add_executable(zm_fake_usb_tests test_fake_usb.cpp)
  target_link_libraries(zm_fake_usb_tests PRIVATE zemro_static_nousb fake_libusb GTest::gtest_main)
  gtest_discover_tests(zm_fake_usb_tests)

  # zminfo over the stand-in, for the start-up failure no real libusb gives.
  add_executable(zminfo_fake_usb ${PROJECT_SOURCE_DIR}/tool/zminfo.cpp fake_libusb_env.cpp)
  target_link_libraries(zminfo_fake_usb PRIVATE zemro_static_nousb fake_libusb)
endif()

# Only the backend may include libusb.h among the library's and tool's sources.
add_test(NAME only_backend_includes_libusb
         COMMAND sh -c "test \"$(grep -rl 'libusb\\.h' lib tool)\" = lib/zmcore_libusb-1.0.cpp"
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})

# The shared library exports the C names, unmangled, and no internals.
add_test(NAME exported_symbols
         COMMAND sh -c "nm -D --defined-only $<TARGET_FILE:zemro> | awk '{print $3}' > exported.txt && grep -qx zm_open_key exported.txt && grep -qx _zm_errno_location exported.txt && ! grep -q -e '^_Z' -e '^_zmusb' -e '^_zm_write' exported.txt"
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# The library in-process against the emulated bus.
if(TARGET zmemu_gtest_main)
  add_executable(zm_lib_tests test_lib_device.cpp test_lib_frame.cpp test_lib_commands.cpp)
  target_link_libraries(zm_lib_tests PRIVATE zemro_static zmemu_core zmemu_gtest_main)
  if(ZM_USB_BACKEND STREQUAL "hidapi")
    target_sources(zm_lib_tests PRIVATE test_lib_hidapi.cpp)
    target_compile_definitions(zm_lib_tests PRIVATE ZM_USB_BACKEND_HIDAPI)
  endif()
  gtest_discover_tests(zm_lib_tests TEST_PREFIX lib. DISCOVERY_MODE PRE_TEST)
endif()
