# zminfo run as a process, through the emulator's launcher.
if(TARGET zmemu)
  add_executable(zm_tool_tests test_tool.cpp tool_runner.cpp)
  target_link_libraries(zm_tool_tests PRIVATE GTest::gtest_main)
  target_include_directories(zm_tool_tests PRIVATE ${PROJECT_BINARY_DIR}/lib)
  target_compile_definitions(zm_tool_tests PRIVATE
    ZMEMU_PATH="$<TARGET_FILE:zmemu>"
    ZMINFO_PATH="$<TARGET_FILE:zminfo>")
  add_dependencies(zm_tool_tests zmemu zminfo)
  # The libusb stand-in makes start-up fail; only a libusb build has it.
  if(TARGET zminfo_fake_usb)
    target_compile_definitions(zm_tool_tests PRIVATE
      ZMINFO_FAKE_USB_PATH="$<TARGET_FILE:zminfo_fake_usb>")
    add_dependencies(zm_tool_tests zminfo_fake_usb)
  endif()
  if(ZM_USB_BACKEND STREQUAL "hidapi")
    target_compile_definitions(zm_tool_tests PRIVATE ZM_USB_BACKEND_HIDAPI)
  endif()
  gtest_discover_tests(zm_tool_tests)
endif()
