#!/usr/bin/env bash
# Cross-builds the codec and digest code with their tests for aarch64 and
# runs every test under qemu-user: the portable paths on another
# architecture. Needs no USB: the project configured with ZM_CRYPTO_ONLY.
#   BUILD_DIR      where to build (default: build-aarch64)
#   ZM_WERROR=ON   treat warnings as errors (CI sets it)
set -euo pipefail
cd "$(dirname "$0")/.."

# Without recommends: qemu-user-binfmt would register the emulator with the
# kernel, and ctest names it explicitly anyway.
scripts/install-packages.sh --no-install-recommends g++-aarch64-linux-gnu qemu-user googletest

build="${BUILD_DIR:-build-aarch64}"
cmake -S . -B "$build" -G Ninja -DZM_WERROR="${ZM_WERROR:-OFF}" -DZM_CRYPTO_ONLY=ON \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DGTEST_SOURCE_DIR=/usr/src/googletest >/dev/null
cmake --build "$build" -j2
ctest --test-dir "$build" --output-on-failure -j2
