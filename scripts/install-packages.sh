#!/usr/bin/env bash
# Installs those of the named Debian packages that are not installed yet.
# Options before the names (e.g. --no-install-recommends) go to apt-get.
#   scripts/install-packages.sh [APT-OPTION...] PACKAGE...
set -euo pipefail

options=()
while (($#)) && [[ $1 == -* ]]; do
  options+=("$1")
  shift
done
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}" >&2
# sudo clears the environment: the setting goes through env.
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${options[@]}" "${missing[@]}" >/dev/null
