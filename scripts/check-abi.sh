#!/usr/bin/env bash
# Compares the ABI of a build's libzemro with the baseline kept in abi/:
#   scripts/check-abi.sh [BUILD_DIR]            (default: the project's build/)
#   scripts/check-abi.sh --update [BUILD_DIR]   writes the baseline anew
# The baseline is abi/<SONAME>.abi, made by abidw from the public headers'
# point of view (abi/libzemro.suppr leaves out everything else). Added
# functions pass and are listed; a removed or changed function or variable
# fails, unless the SONAME changed with it, in which case no baseline of the
# new SONAME exists yet and the report says so. Build with the project's
# default configuration (scripts/setup.sh): the baseline needs its debug
# information.
set -euo pipefail
update=false
if [ "${1:-}" = --update ]; then
  update=true
  shift
fi
build=${1:-}
[ -z "$build" ] || build=$(cd "$build" && pwd)
cd "$(dirname "$0")/.."
[ -n "$build" ] || build=$(cd build && pwd)

scripts/install-packages.sh abigail-tools

library=$build/lib/libzemro.so
[ -e "$library" ] || { echo "check-abi: no $library: build the zemro target first" >&2; exit 2; }
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
baseline=abi/$soname.abi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The same options for the baseline and for every comparison: no paths of
# the build machine, nothing of the C++ or C library.
abidw --headers-dir include --header-file "$build/include/zemro_ids.h" \
  --drop-private-types --suppressions abi/libzemro.suppr \
  --no-comp-dir-path --no-corpus-path --short-locs --no-architecture --no-elf-needed \
  --type-id-style hash --out-file "$work/current.abi" "$library"

if $update; then
  cp "$work/current.abi" "$baseline"
  echo "check-abi: wrote $baseline"
  exit 0
fi

if [ ! -f "$baseline" ]; then
  old=$(find abi -name 'libzemro.so.*.abi' | sort -V | tail -1)
  [ -n "$old" ] || { echo "check-abi: no baseline in abi/" >&2; exit 1; }
  echo "check-abi: the SONAME is now $soname, no longer ${old#abi/}: incompatible changes are"
  echo "allowed; once released, record the new baseline (scripts/check-abi.sh --update)."
  abidiff "$old" "$work/current.abi" || true
  exit 0
fi

status=0
abidiff "$baseline" "$work/current.abi" >"$work/report" || status=$?
cat "$work/report"
if (( status & 3 )); then
  echo "check-abi: abidiff could not compare (status $status)" >&2
  exit 1
fi
# Only additions may pass: every "N Removed" and "N Changed" count is 0.
if grep -Eq '[1-9][0-9]* (Removed|Changed)' "$work/report"; then
  echo "check-abi: FAILED: $soname changed incompatibly against $baseline;"
  echo "undo the change, or make it with a new SONAME (the project's major version)."
  exit 1
fi
if (( status & 4 )); then
  echo "check-abi: $soname keeps its ABI and adds to it (listed above); record it"
  echo "with the release (scripts/check-abi.sh --update)."
else
  echo "check-abi: $soname matches $baseline"
fi
