#!/usr/bin/env bash
# Installs what the project needs (Debian packages), then configures and
# builds it in ./build. Safe to run again: it installs only what is missing.
#   BUILD_DIR      where to build (default: build)
#   ZM_TARGETS     what to build, e.g. "zminfo zmemu" (default: everything)
#   ZM_WERROR=ON   treat warnings as errors (CI sets it)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh cmake ninja-build g++ clang pkg-config libusb-1.0-0-dev \
  libhidapi-dev umockdev libumockdev-dev googletest libgtest-dev libbenchmark-dev libssl-dev \
  mandoc groff-base valgrind cppcheck clang-tidy clang-format libclang-rt-14-dev \
  usbutils nlohmann-json3-dev
# The API reference and the ABI check.
scripts/install-packages.sh doxygen abigail-tools

build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DZM_WERROR="${ZM_WERROR:-OFF}" "$@" >/dev/null
targets=()
for t in ${ZM_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j2 "${targets[@]}"
