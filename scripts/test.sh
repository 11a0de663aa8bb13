#!/usr/bin/env bash
# Sets everything up, then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${CI:-}" = true ]; then export ZM_WERROR=ON; fi
scripts/setup.sh
ctest --test-dir build --output-on-failure -j2
