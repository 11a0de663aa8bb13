#!/usr/bin/env bash
# Sets everything up, then runs `zminfo -a -c`: on a plugged-in token when
# one of the configured families answers, otherwise on an emulated token.
set -euo pipefail
cd "$(dirname "$0")/.."
# What a user runs from the build tree: the library (the Python package
# loads it too), the tools and the emulator.
ZM_TARGETS="zemro zminfo zmchallenge zmemu" scripts/setup.sh >&2
if build/tool/zminfo -q -i >/dev/null 2>&1; then
  echo "# a token is plugged in: zminfo -a -c" >&2
  exec build/tool/zminfo -a -c
fi
echo "# no token plugged in: zmemu -- zminfo -a -c (emulated token, see zmemu --help)" >&2
exec build/emu/zmemu -- build/tool/zminfo -a -c
