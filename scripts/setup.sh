#!/usr/bin/env bash
# Installs what the project needs (Debian packages), then configures and
# builds it in ./build. Safe to run again: it installs only what is missing.
#   BUILD_DIR      where to build (default: build)
#   ZM_TARGETS     what to build, e.g. "zminfo zmemu" (default: everything)
#   ZM_WERROR=ON   treat warnings as errors (CI sets it)
#   scripts/setup.sh --packages   lists the packages it installs, and does nothing else
set -euo pipefail
cd "$(dirname "$0")/.."

# Every USB backend's package, as cmake/usb_backend.cmake names it (CMake
# itself may not be installed yet to read it).
mapfile -t usb_packages < <(sed -n 's/^ *set(ZM_USB_BACKEND_PACKAGE \([^ )]*\))$/\1/p' \
                              cmake/usb_backend.cmake)
((${#usb_packages[@]})) ||
  { echo "setup: cmake/usb_backend.cmake names no backend package" >&2; exit 1; }
packages=(cmake ninja-build g++ clang pkg-config "${usb_packages[@]}"
  umockdev libumockdev-dev googletest libgtest-dev libbenchmark-dev libssl-dev
  mandoc groff-base valgrind cppcheck clang-tidy clang-format libclang-rt-14-dev
  usbutils nlohmann-json3-dev
  cryptsetup-bin libcryptsetup-dev libjson-c-dev  # the cryptsetup token plug-in and its tests
  libpam0g-dev  # the PAM module and its tests (libpam itself is on every Debian)
  libnss-wrapper  # the PAM module's and zmloginenroll's tests: a user of the test's own
  python3 python3-pytest mypy openssl)  # the Python package's tests (openssl: a cross-check)
# The API reference and the ABI check.
doc_packages=(doxygen abigail-tools)
if [ "${1:-}" = --packages ]; then
  printf '%s\n' "${packages[@]}" "${doc_packages[@]}"
  exit 0
fi

scripts/install-packages.sh "${packages[@]}"
scripts/install-packages.sh "${doc_packages[@]}"

build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DZM_WERROR="${ZM_WERROR:-OFF}" "$@" >/dev/null
targets=()
for t in ${ZM_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j2 "${targets[@]}"
