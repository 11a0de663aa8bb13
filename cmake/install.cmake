# Install rules: the tool, the shared library with its headers, pkg-config
# file and CMake package, the man pages, the udev rule generated from the
# configured device ids, the bash completion, and the token emulator.
#
# Cache variables for where the system files go (relative paths are taken
# under the installation prefix):
#   ZM_UDEV_RULES_DIR        default lib/udev/rules.d
#   ZM_BASH_COMPLETION_DIR   default <datadir>/bash-completion/completions
#   ZM_CMAKE_PACKAGE_DIR     default <libdir>/cmake/zemro
# Components: runtime (tools, library, man pages, udev rule, completion),
# development (headers, link, pkg-config file, CMake package), emulator.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZM_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule goes (relative: under the installation prefix)")
set(ZM_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Where the bash completion of zminfo goes (relative: under the installation prefix)")
set(ZM_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zemro" CACHE STRING
    "Where the CMake package files go (relative: under the installation prefix)")

# ---------------------------------------------------------------- programs

# zminfo finds the library through a path relative to itself, so that an
# installation anywhere (a home directory, a staging prefix) runs as it is.
# CMAKE_SKIP_INSTALL_RPATH=ON leaves it out for packages.
file(RELATIVE_PATH _zm_bin_to_lib
     "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
set_target_properties(zminfo zmchallenge PROPERTIES INSTALL_RPATH "$ORIGIN/${_zm_bin_to_lib}")

install(TARGETS zminfo zmchallenge
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# zmcryptenroll changes a disk's header, which is the administrator's
# business: sbin, and its page in section 8.
if(TARGET zmcryptenroll)
  file(RELATIVE_PATH _zm_sbin_to_lib
       "${CMAKE_INSTALL_FULL_SBINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set_target_properties(zmcryptenroll PROPERTIES INSTALL_RPATH "$ORIGIN/${_zm_sbin_to_lib}")
  install(TARGETS zmcryptenroll
    RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/zmcryptenroll.8
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/zmcryptenroll
    DESTINATION ${ZM_BASH_COMPLETION_DIR} COMPONENT runtime)
endif()

# zmloginenroll is each user's own (their tokens, their logins): bin, and
# its page in section 1.
if(TARGET zmloginenroll)
  set_target_properties(zmloginenroll PROPERTIES INSTALL_RPATH "$ORIGIN/${_zm_bin_to_lib}")
  install(TARGETS zmloginenroll RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/zmloginenroll.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/zmloginenroll
    DESTINATION ${ZM_BASH_COMPLETION_DIR} COMPONENT runtime)
endif()

# --------------------------------------------------------------- library

# Callers write #include <zemro.h>; the headers live in a directory of
# their own, which the pkg-config flags and the imported target (through
# zemro_headers) name.
install(TARGETS zemro zemro_headers EXPORT zemroTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES
    ${PROJECT_SOURCE_DIR}/include/zemro.h
    ${PROJECT_SOURCE_DIR}/include/zemro_crypto.h
    ${PROJECT_BINARY_DIR}/include/zemro_ids.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zemro COMPONENT development)

install(EXPORT zemroTargets NAMESPACE zemro::
  DESTINATION ${ZM_CMAKE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/zemroConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/zemroConfig.cmake
  INSTALL_DESTINATION ${ZM_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/zemroConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/cmake/zemroConfig.cmake
    ${PROJECT_BINARY_DIR}/cmake/zemroConfigVersion.cmake
  DESTINATION ${ZM_CMAKE_PACKAGE_DIR} COMPONENT development)

# The pkg-config file names the prefix given at install time
# (cmake --install --prefix), so it is written then: first everything but
# the prefix now, then the prefix when installing.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZM_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(ZM_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZM_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZM_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(ZM_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")  # filled in at install time
configure_file(${CMAKE_CURRENT_LIST_DIR}/zemro.pc.in
               ${PROJECT_BINARY_DIR}/cmake/zemro.pc.in @ONLY)
install(CODE "configure_file([[${PROJECT_BINARY_DIR}/cmake/zemro.pc.in]]
                             [[${PROJECT_BINARY_DIR}/cmake/zemro.pc]] @ONLY)"
  COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/cmake/zemro.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# ------------------------------------------------------------- udev rule

# One line per configured token, with the ids as udev writes them: four
# lower-case hex digits. An id that is no 16-bit number stops the
# configuration, since a rule with it would never match.
function(_zm_udev_id out name value)
  unset(_zm_num)
  string(STRIP "${value}" _v)
  if(_v MATCHES "^0[xX]0*([0-9a-fA-F][0-9a-fA-F]?[0-9a-fA-F]?[0-9a-fA-F]?)$")
    math(EXPR _zm_num "0x${CMAKE_MATCH_1}")
  elseif(_v MATCHES "^(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?)$")  # no leading 0: C reads that as octal
    math(EXPR _zm_num "${_v}")
  endif()
  if(NOT DEFINED _zm_num OR _zm_num GREATER 65535)
    message(FATAL_ERROR "${name} holds \"${value}\", which is no 16-bit USB id "
                        "(write ids as 0x1209 or 4617)")
  endif()
  math(EXPR _hex "${_zm_num}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${_hex}" 2 -1 _hex)
  string(TOLOWER "${_hex}" _hex)
  string(LENGTH "${_hex}" _len)
  while(_len LESS 4)
    string(PREPEND _hex "0")
    math(EXPR _len "${_len} + 1")
  endwhile()
  set(${out} "${_hex}" PARENT_SCOPE)
endfunction()

set(ZM_UDEV_RULE_LINES "")
foreach(_family PRIMARY SECONDARY)
  _zm_udev_id(_vid ZM_${_family}_VENDOR_ID "${ZM_${_family}_VENDOR_ID}")
  foreach(_id IN LISTS ZM_${_family}_PRODUCT_IDS)
    _zm_udev_id(_pid ZM_${_family}_PRODUCT_IDS "${_id}")
    string(REPLACE "<VID>" "${_vid}" _rule "${ZM_USB_BACKEND_UDEV_RULE}")
    string(REPLACE "<PID>" "${_pid}" _rule "${_rule}")
    string(APPEND ZM_UDEV_RULE_LINES "${_rule}\n")
  endforeach()
endforeach()
string(REGEX REPLACE "\n$" "" ZM_UDEV_RULE_LINES "${ZM_UDEV_RULE_LINES}")
set(ZM_UDEV_SUBSYSTEM ${ZM_USB_BACKEND_UDEV_SUBSYSTEM})
configure_file(${PROJECT_SOURCE_DIR}/udev/70-zemro.rules.in
               ${PROJECT_BINARY_DIR}/udev/70-zemro.rules @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/udev/70-zemro.rules
  DESTINATION ${ZM_UDEV_RULES_DIR} COMPONENT runtime)

# ----------------------------------------------- man pages and completion

install(FILES ${PROJECT_SOURCE_DIR}/doc/zminfo.1 ${PROJECT_SOURCE_DIR}/doc/zmchallenge.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/completion/zminfo ${PROJECT_SOURCE_DIR}/completion/zmchallenge
  DESTINATION ${ZM_BASH_COMPLETION_DIR} COMPONENT runtime)

# -------------------------------------------------------------- emulator

if(TARGET zmemu)
  install(TARGETS zmemu
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulator)
  install(TARGETS zmemu_bind
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/zmemu COMPONENT emulator)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/zmemu.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT emulator)
endif()
