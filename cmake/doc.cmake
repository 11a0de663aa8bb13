# The API reference: Doxygen over the two public headers, with warnings as
# errors. `cmake --build <dir> --target doc` builds it wherever doxygen is
# found; ZM_BUILD_DOC=ON builds it with everything and installs it under
# <docdir>/html (share/doc/zemro/html).
option(ZM_BUILD_DOC "Build and install the API reference (needs doxygen)" OFF)
if(ZM_BUILD_DOC)
  find_package(Doxygen REQUIRED)
else()
  find_package(Doxygen QUIET)
endif()
if(NOT DOXYGEN_FOUND)
  return()
endif()

set(ZM_DOC_OUTPUT ${PROJECT_BINARY_DIR}/doc)
configure_file(${PROJECT_SOURCE_DIR}/doc/Doxyfile.in ${ZM_DOC_OUTPUT}/Doxyfile @ONLY)
# Built afresh each time, so that no page of a removed name stays behind.
add_custom_command(OUTPUT ${ZM_DOC_OUTPUT}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZM_DOC_OUTPUT}/html
  COMMAND Doxygen::doxygen ${ZM_DOC_OUTPUT}/Doxyfile
  DEPENDS ${ZM_DOC_OUTPUT}/Doxyfile
          ${PROJECT_SOURCE_DIR}/include/zemro.h ${PROJECT_SOURCE_DIR}/include/zemro_crypto.h
  COMMENT "API reference from the public headers"
  VERBATIM)
if(ZM_BUILD_DOC)
  add_custom_target(doc ALL DEPENDS ${ZM_DOC_OUTPUT}/html/index.html)
  install(DIRECTORY ${ZM_DOC_OUTPUT}/html
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
else()
  add_custom_target(doc DEPENDS ${ZM_DOC_OUTPUT}/html/index.html)
endif()
