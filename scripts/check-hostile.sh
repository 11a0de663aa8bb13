#!/usr/bin/env bash
# Hostile tokens and bad input: proves that neither can crash the library or
# the tool, corrupt or leak memory, hang past the documented waits, lose the
# token or fail without a code. Runs, each as a check that passes or fails:
#   - every fuzz target for a bounded time (libFuzzer, ASan, UBSan);
#   - the fault matrix of zminfo under the emulator (ASan, LeakSanitizer),
#     over both backends, and zminfo's table over hidapi (ASan, UBSan);
#   - the per-thread error state tests under ThreadSanitizer;
#   - zminfo's end-to-end runs under valgrind memcheck;
#   - clang-tidy over lib/, tool/, emu/, luks/ and pam/, cppcheck over the build's sources.
# Ends with "hostile checks: N passed, M failed" and a non-zero status when
# anything failed.
#   FUZZ_SECONDS   time per fuzz target (default 25)
#   FUZZ_SEED      libFuzzer's seed (default 1, so that a run repeats the
#                  last one's inputs; 0: a new seed each run, for exploring)
#   BUILD_DIR      the normal build, made by scripts/setup.sh (default build)
set -uo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds="${FUZZ_SECONDS:-25}"
fuzz_seed="${FUZZ_SEED:-1}"
build="${BUILD_DIR:-build}"
logs="$(mktemp -d /tmp/zm-hostile.XXXXXX)"
passed=0
failed=0

note() { printf '%s\n' "$*"; }
pass() { passed=$((passed + 1)); note "PASS $1"; }
fail() {
  failed=$((failed + 1))
  note "FAIL $1 (log: $2)"
  [ -f "$2" ] && tail -n 40 "$2" | sed 's/^/    /'
}
# check NAME COMMAND...: runs the command with its output in a log.
check() {
  local name="$1" log="$logs/${1//[^A-Za-z0-9_.-]/_}.log"
  shift
  if "$@" >"$log" 2>&1; then pass "$name"; else fail "$name" "$log"; fi
}

# --- tools and builds -------------------------------------------------------
# A build that fails ends the run here, with its log's tail.
step() {
  local log="$logs/build.log"
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log" | sed 's/^/    /'
    note "hostile checks: $passed passed, $((failed + 1)) failed (could not build: $*)"
    exit 1
  fi
}
# scripts/setup.sh installs every package these checks use.
# The normal build (valgrind runs its zminfo), as the tests make it.
step env ZM_WERROR=ON BUILD_DIR="$build" scripts/setup.sh
# libFuzzer targets, and the tool and the fault matrix under ASan and UBSan.
fuzz_targets=(codec token digest pbkdf2 tool_args luks login_record)
step env CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZM_WERROR=ON -DZM_BUILD_FUZZ=ON \
  -DZM_SANITIZE=address,undefined -DZM_BUILD_BENCH=OFF
step cmake --build build-fuzz -j2 --target "${fuzz_targets[@]/#/fuzz_}" zminfo zmemu \
  zm_fault_matrix zminfo_scripted_usb
# The same over the hidapi backend: the fault matrix and the tool's table.
step env CC=clang CXX=clang++ cmake -S . -B build-fuzz-hidapi -G Ninja -DZM_WERROR=ON \
  -DZM_USB_BACKEND=hidapi -DZM_SANITIZE=address,undefined -DZM_BUILD_BENCH=OFF
step cmake --build build-fuzz-hidapi -j2 --target zminfo zmemu zm_fault_matrix zm_tool_tests
# The error-state tests under ThreadSanitizer.
step env CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DZM_WERROR=ON -DZM_SANITIZE=thread \
  -DCMAKE_BUILD_TYPE=Debug -DZM_BUILD_BENCH=OFF
step cmake --build build-tsan -j2 --target zm_errors_tests
# A compile database of the library, the tool and the emulator alone, with
# no test or benchmark programs in it: what the two checks below read.
step env CC=clang CXX=clang++ cmake -S . -B build-tidy -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DZM_BUILD_TESTS=OFF -DZM_BUILD_BENCH=OFF
note "built: $build, build-fuzz, build-fuzz-hidapi, build-tsan, build-tidy"

# --- fuzz smoke runs --------------------------------------------------------
total_execs=0
for t in "${fuzz_targets[@]}"; do
  work="$logs/corpus-$t"
  mkdir -p "$work"
  log="$logs/fuzz-$t.log"
  # New inputs go to a scratch corpus; the repository's corpus seeds it.
  if build-fuzz/fuzz/fuzz_"$t" -max_total_time="$fuzz_seconds" -seed="$fuzz_seed" -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$logs/$t-" \
       "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    total_execs=$((total_execs + ${execs:-0}))
    pass "fuzz $t: ${execs:-?} runs in ${fuzz_seconds}s, corpus $(find "fuzz/corpus/$t" -type f | wc -l) inputs"
  else
    fail "fuzz $t: crash inputs in $logs/$t-* (keep them as fuzz/corpus/$t/regression_<what>.bin)" "$log"
  fi
done
note "fuzzing: $total_execs runs in all, seed $fuzz_seed"

# --- the fault matrix, with leaks found by LeakSanitizer ---------------------
check "fault matrix (ASan, LeakSanitizer)" env ASAN_OPTIONS=detect_leaks=1 build-fuzz/tests/zm_fault_matrix
check "fault matrix over hidapi (ASan, LeakSanitizer)" \
  env ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 build-fuzz-hidapi/tests/zm_fault_matrix
check "zminfo's table over hidapi (ASan, UBSan)" \
  env ASAN_OPTIONS=verify_asan_link_order=0 build-fuzz-hidapi/tests/zm_tool_tests
grep -h '^fault matrix:' "$logs"/fault_matrix*.log 2>/dev/null | sed 's/^/  /'

# --- ThreadSanitizer ----------------------------------------------------------
# The second run starts with no error key, so the threads race to make it.
export TSAN_OPTIONS="halt_on_error=1"
check "error state per thread (TSan)" build-tsan/tests/zm_errors_tests --gtest_filter='Errno.*'
check "first calls race to the key (TSan)" build-tsan/tests/zm_errors_tests \
  --gtest_filter=Errno.FirstCallsRaceSafely
unset TSAN_OPTIONS

# --- valgrind over zminfo's end-to-end runs ---------------------------------
vg=(valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --suppressions=.valgrind-suppressions)
# valgrind_run STATUS NAME COMMAND...: the command's own exit status must be
# STATUS; a memcheck error or leak gives 99 instead.
valgrind_run() {
  local want="$1" name="$2" log="$logs/valgrind-${2//[^A-Za-z0-9_.-]/_}.log"
  shift 2
  "$@" >"$log" 2>&1
  local got=$?
  if [ "$got" -eq "$want" ]; then pass "valgrind $name"; else
    echo "exit status $got, expected $want" >>"$log"
    fail "valgrind $name" "$log"
  fi
}
zmemu="$build/emu/zmemu"
zminfo="$build/tool/zminfo"
long_caps="ff$(printf '%02x' $(seq 1 244))"
valgrind_run 0 "all facts" "$zmemu" -- "${vg[@]}" "$zminfo" -a -c
valgrind_run 0 "quiet" "$zmemu" -- "${vg[@]}" "$zminfo" -a -q
valgrind_run 0 "kernel driver, unconfigured" "$zmemu" --token --kernel-driver --unconfigured -- \
  "${vg[@]}" "$zminfo" -a -c
valgrind_run 0 "capabilities of 256 bytes" "$zmemu" --token --capabilities="$long_caps" -- \
  "${vg[@]}" "$zminfo" -c
valgrind_run 1 "no token" "$zmemu" --device=1d6b:0002 -- "${vg[@]}" "$zminfo" -s
valgrind_run 1 "unplugged mid-serial" "$zmemu" --token --unplug=5 -- "${vg[@]}" "$zminfo" -a -c
valgrind_run 1 "failed release" "$zmemu" --token --fail=release:9 -- "${vg[@]}" "$zminfo" -a -c
valgrind_run 1 "bad response check" "$zmemu" --token --bad-crc -- "${vg[@]}" "$zminfo" -s -c
valgrind_run 0 "help" "${vg[@]}" "$zminfo" -h
valgrind_run 0 "bad option" "${vg[@]}" "$zminfo" -x -s
valgrind_run 0 "no option" "${vg[@]}" "$zminfo"
valgrind_run 2 "libusb does not start" env ZM_SCRIPTED_BUS=init=-1 "${vg[@]}" \
  "$build/tests/zminfo_scripted_usb" -s
valgrind_run 1 "descriptor unreadable" env ZM_SCRIPTED_BUS=vidpid=-1 "${vg[@]}" \
  "$build/tests/zminfo_scripted_usb" -a

# --- static analysis ----------------------------------------------------------
check "clang-tidy (.clang-tidy) over lib, tool, emu, luks, pam" \
  run-clang-tidy-14 -p build-tidy -j 2 -quiet "$PWD/(lib|tool|emu|luks|pam)/.*\\.cpp\$"
check "cppcheck (.cppcheck-suppressions) over the build's sources" \
  cppcheck --project=build-tidy/compile_commands.json --enable=warning,performance,portability,style \
  --std=c++20 -j2 -q --inline-suppr --suppressions-list=.cppcheck-suppressions --error-exitcode=1 \
  -i build-tidy --template='{file}:{line}: {severity}: {message} [{id}]'

note "logs: $logs"
note "hostile checks: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
