# zminfo run as a process, through the emulator's launcher.
if(TARGET zmemu)
  add_executable(zm_tool_tests test_tool.cpp tool_runner.cpp)
  target_link_libraries(zm_tool_tests PRIVATE GTest::gtest_main)
  target_include_directories(zm_tool_tests PRIVATE ${PROJECT_BINARY_DIR}/lib)
  target_compile_definitions(zm_tool_tests PRIVATE
    ZMEMU_PATH="$<TARGET_FILE:zmemu>"
    ZMINFO_PATH="$<TARGET_FILE:zminfo>"
    ZMINFO_FAKE_USB_PATH="$<TARGET_FILE:zminfo_fake_usb>")
  add_dependencies(zm_tool_tests zmemu zminfo zminfo_fake_usb)
  gtest_discover_tests(zm_tool_tests)
endif()
