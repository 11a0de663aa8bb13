#!/usr/bin/env bash
# Installs what the project needs (Debian packages), then configures and
# builds it in ./build. Safe to run again: it installs only what is missing.
#   BUILD_DIR      where to build (default: build)
#   ZM_TARGETS     what to build, e.g. "zminfo zmemu" (default: everything)
#   ZM_WERROR=ON   treat warnings as errors (CI sets it)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang pkg-config libusb-1.0-0-dev libhidapi-dev umockdev libumockdev-dev
          googletest libgtest-dev libbenchmark-dev libssl-dev mandoc groff-base valgrind
          cppcheck clang-tidy libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}" >&2
  # sudo clears the environment: the setting goes through env.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DZM_WERROR="${ZM_WERROR:-OFF}" "$@" >/dev/null
targets=()
for t in ${ZM_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j2 "${targets[@]}"
