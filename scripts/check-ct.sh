#!/usr/bin/env bash
# Constant-time check: tests/ct/ct_check.cpp under valgrind memcheck, on the
# release flags, and the stack residue check (tests/ct/residue_check.cpp:
# the crypto paths, and the token's write paths over the libusb stand-in),
# natively (and its lazily bound copy, where the lazy-binding case must
# find the dynamic linker's spill); once with the default crypto paths
# (build-ct) and once with ZM_CRYPTO_PORTABLE=ON (build-ct-portable).
# The programs' own derivations from a token's answer (the cryptsetup
# plug-in's passphrase, the PAM module's hash) build only in the full
# configuration: the residue check runs there once more (build-ct-parts).
# Every function's case must run with no report; the control case must be
# reported.
#   ZM_WERROR=ON   treat warnings as errors (CI sets it)
# Packages come from setup.sh (valgrind, whose package has memcheck.h).
set -euo pipefail
cd "$(dirname "$0")/.."

failed=0
for variant in default portable; do
  build=build-ct
  flags=()
  if [ "$variant" = portable ]; then
    build=build-ct-portable
    flags=(-DZM_CRYPTO_PORTABLE=ON)
  fi
  # Only the library and the check are built. DWARF 4: valgrind 3.19 reads
  # clang's DWARF 5 badly.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS=-gdwarf-4 -DZM_WERROR="${ZM_WERROR:-OFF}" \
    -DZM_CRYPTO_ONLY=ON "${flags[@]}" >/dev/null
  cmake --build "$build" -j2 --target zm_ct_check zm_residue_check zm_residue_check_lazy \
    >/dev/null

  # Natively, on every path this CPU runs (valgrind's CPU lacks some): no
  # secret left on the dead stack, and the control's found.
  if ! "$build/tests/zm_residue_check" >"$build/residue.log" 2>&1; then
    failed=1
    grep -v ' ok$' "$build/residue.log" | sed 's/^/    /'
  fi
  printf '%-9s %-30s %s\n' "$variant" "stack residue" "$(tail -n 1 "$build/residue.log")"
  # The same check bound lazily: the resolver's spill of a key held in a
  # vector register must be found, or the lazy-binding case proves nothing.
  if [ "$(uname -m)" = x86_64 ]; then
    if "$build/tests/zm_residue_check_lazy" lazy-binding >"$build/residue-lazy.log" 2>&1 ||
      ! grep -q '^lazy-binding  *leftovers' "$build/residue-lazy.log"; then
      failed=1
      sed 's/^/    /' "$build/residue-lazy.log"
      echo "$variant: bound lazily, the lazy-binding case found nothing"
    else
      printf '%-9s %-30s %s\n' "$variant" "lazy binding's spill" "found: ok"
    fi
  fi

  check="$build/tests/zm_ct_check"
  logs="$build/ct-logs"
  rm -rf "$logs"
  mkdir -p "$logs"
  # The paths listed are those valgrind's emulated CPU runs.
  names=$(valgrind -q "$check" --list)
  # The paths it cannot run (the SHA extensions' among them) are said, not
  # passed over in silence.
  unchecked=$(valgrind -q "$check" --unchecked | paste -sd, - | sed 's/,/, /g')
  [ -z "$unchecked" ] ||
    echo "$variant: not checked here: $unchecked (valgrind's CPU lacks their instructions)"
  # Two cases at a time; each writes its own log.
  echo "$names" | xargs -P2 -I{} sh -c \
    'valgrind --tool=memcheck --expensive-definedness-checks=yes --error-exitcode=99 \
       --log-file="$2/$1.log" "$0" "$1" >/dev/null; echo $? >"$2/$1.rc"' "$check" {} "$logs"

  for name in $names; do
    rc=$(cat "$logs/$name.rc")
    reports=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$logs/$name.log")
    if [ "$name" = control ]; then
      ok=$([ "$rc" = 99 ] && echo yes || echo no)
    else
      ok=$([ "$rc" = 0 ] && echo yes || echo no)
    fi
    printf '%-9s %-30s rc=%-3s reports=%-4s %s\n' "$variant" "$name" "$rc" "$reports" \
      "$([ "$ok" = yes ] && echo ok || echo FAILED)"
    if [ "$ok" != yes ]; then
      failed=1
      [ "$name" = control ] || sed 's/^/    /' "$logs/$name.log" | head -40
    fi
  done
done
# The full configuration's residue check, with the plug-in's and the
# module's cases in it (where their packages are installed).
build=build-ct-parts
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZM_WERROR="${ZM_WERROR:-OFF}" \
  -DZM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target zm_residue_check >/dev/null
if ! "$build/tests/zm_residue_check" >"$build/residue.log" 2>&1; then
  failed=1
  grep -v ' ok$' "$build/residue.log" | sed 's/^/    /'
fi
programs=$(sed -n 's/^\(luks\|login\)_\([a-z_]*\):.*/\1_\2/p' "$build/residue.log" | sort -u |
  paste -sd, - | sed 's/,/, /g')
printf '%-9s %-30s %s\n' "programs" "stack residue" "$(tail -n 1 "$build/residue.log")"
echo "programs: cases of ${programs:-none (no plug-in or module in this build)}"

if [ "$failed" != 0 ]; then
  echo "constant-time check failed" >&2
  exit 1
fi
echo "constant-time check passed"
