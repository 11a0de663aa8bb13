# Each backend's cost per query and per open (bench_backends.cpp); built in
# every build, so a libusb and a hidapi build give the two sides.
if(TARGET zmemu_core)
  add_executable(zm_backend_bench bench_backends.cpp)
  target_link_libraries(zm_backend_bench PRIVATE zemro_static zmemu_core)
  if(ZM_USB_BACKEND STREQUAL "hidapi")
    target_compile_definitions(zm_backend_bench PRIVATE ZM_USB_BACKEND_HIDAPI)
  endif()
endif()
