#!/usr/bin/env bash
# Sets everything up, then runs every test: once in the normal build, and
# once more built by clang under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh --quick   the normal build's tests and the Python
#                             package's alone, in a few minutes
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${CI:-}" = true ]; then export ZM_WERROR=ON; fi

scripts/setup.sh
ctest --test-dir build --output-on-failure -j2
# The Python package over this build, under its zmemu.
scripts/check-python.sh build
if [ "${1:-}" = --quick ]; then exit 0; fi
# The README's first ten minutes, after a demo in a copy of the tree.
scripts/check-readme.sh
scripts/check-hacking.sh build
scripts/check-ids.sh build-ids
scripts/check-install.sh build
# The version said once; the API reference, which fails on a public name
# without its contract; the ABI against its baseline in abi/.
scripts/check-version.sh build
cmake --build build --target doc
scripts/check-abi.sh build
# The Debian packages: built, linted, installed and run, purged again.
scripts/check-packages.sh
# The codec and digest code built for aarch64, its tests run under qemu-user.
scripts/check-aarch64.sh
# No secret steers a branch or an address: memcheck on the release flags.
scripts/check-ct.sh

# The same tests, and the install check, with the library over hidapi.
BUILD_DIR=build-hidapi scripts/setup.sh -DZM_USB_BACKEND=hidapi -DZM_BUILD_BENCH=OFF
ctest --test-dir build-hidapi --output-on-failure -j2
scripts/check-python.sh build-hidapi
scripts/check-install.sh build-hidapi

CC=clang CXX=clang++ BUILD_DIR=build-sanitize scripts/setup.sh \
  -DZM_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DZM_BUILD_BENCH=OFF
# The emulator's preload must come first, which AddressSanitizer would refuse.
ASAN_OPTIONS=verify_asan_link_order=0 ctest --test-dir build-sanitize --output-on-failure -j2

# Hostile tokens and bad input: fuzz smoke runs, ThreadSanitizer, valgrind,
# the fault matrix under ASan/LSan, clang-tidy and cppcheck.
scripts/check-hostile.sh
