#!/usr/bin/env bash
# A build with other device ids needs nothing but the cache variables: build
# the tool and the emulator with made-up ids and read them back from an
# emulated token of each family.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-ids}"
cmake -S . -B "$build" -G Ninja -DZM_WERROR="${ZM_WERROR:-OFF}" -DZM_BUILD_TESTS=OFF \
  -DZM_BUILD_BENCH=OFF -DZM_PRIMARY_VENDOR_ID=0x4242 \
  -DZM_PRIMARY_PRODUCT_IDS="0x10;0x11;0x12;0x13;0x14;0x15;0x16;0x17;0x18;0x19" \
  -DZM_SECONDARY_VENDOR_ID=0x5353 -DZM_SECONDARY_PRODUCT_IDS=0x77 >/dev/null
cmake --build "$build" -j2 --target zminfo zmemu >/dev/null

passed=0 failed=0
expect() {  # expect WANTED -- zmemu options
  local wanted="$1"; shift 2
  local got
  got=$("$build/emu/zmemu" "$@" -- "$build/tool/zminfo" -q -i -I 2>&1) || true
  if [ "$got" = "$wanted" ]; then passed=$((passed + 1)); else
    failed=$((failed + 1)); echo "FAILED: zmemu $*: got '$got', wanted '$wanted'" >&2; fi
}
expect $'4242\n19' -- --token=primary:9
expect $'5353\n77' -- --token=secondary
expect "Quastel core error: no zemro present" -- --token=1209:0001
echo "id checks: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
