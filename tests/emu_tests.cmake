# The emulator's own tests: the token model directly, and the bus through
# the real libusb, in-process and through the launcher.
add_executable(zm_emu_selftest
  test_emu_token.cpp
  test_emu_options.cpp
  test_emu_bus.cpp
  test_emu_launcher.cpp
  test_emu_hidraw.cpp)
target_link_libraries(zm_emu_selftest PRIVATE zmemu_core zmemu_gtest_main PkgConfig::LIBUSB)
target_include_directories(zm_emu_selftest PRIVATE ${PROJECT_BINARY_DIR}/lib)  # zemro_ids.h

# A small libusb client for the launcher tests to run under zmemu.
add_executable(zm_emu_probe emu_probe.cpp)
target_link_libraries(zm_emu_probe PRIVATE PkgConfig::LIBUSB)

add_dependencies(zm_emu_selftest zmemu zm_emu_probe)
target_compile_definitions(zm_emu_selftest PRIVATE
  ZMEMU_PATH="$<TARGET_FILE:zmemu>"
  ZM_EMU_PROBE_PATH="$<TARGET_FILE:zm_emu_probe>")
gtest_discover_tests(zm_emu_selftest TEST_PREFIX emu. DISCOVERY_MODE PRE_TEST)
