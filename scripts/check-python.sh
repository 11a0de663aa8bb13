#!/usr/bin/env bash
# Checks the Python package in python/ against one build of the library:
# mypy --strict over the package and its tests, then the tests (pytest),
# each of which runs its Python child under the build's zmemu.
#   scripts/check-python.sh [BUILD_DIR]   (default: build)
# BUILD_DIR must hold the built zemro, zmemu and zm_hold_key. The tests use
# Debian's python3, where python3-pytest and mypy install (setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
python=${PYTHON:-/usr/bin/python3}

echo "== mypy --strict python/zemro python/tests"
"$python" -m mypy --strict python/zemro
MYPYPATH=python "$python" -m mypy --strict python/tests
echo "== pytest python/tests ($build)"
ZEMRO_LIBRARY="$build/lib/libzemro.so.1" ZMEMU="$build/emu/zmemu" \
  ZM_HOLD_KEY="$build/tests/zm_hold_key" \
  "$python" -m pytest -q -p no:cacheprovider python/tests
