#!/usr/bin/env bash
# Builds the Debian packages from debian/ in a copy of the tree (the
# package build writes beside the tree it builds), lints them, installs
# them on this machine, runs the installed zminfo under the installed
# zmemu, the install check's two consumers and the Python package against
# the installed copy, and purges the packages again. Needs root (or sudo)
# for apt-get.
#   scripts/check-packages.sh [OUT_DIR]   (OUT_DIR keeps the .deb files)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=${1:-}
packages=(libzemro1 libzemro-dev zminfo zmemu python3-zemro)

scripts/install-packages.sh --no-install-recommends \
  build-essential debhelper dpkg-dev fakeroot lintian doxygen nlohmann-json3-dev \
  dh-python python3-all python3-setuptools pybuild-plugin-pyproject
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    echo "check-packages: $p is installed already; remove it first" >&2
    exit 2
  fi
done

work=$(mktemp -d)
installed=false
installed_names() { dpkg-query -W -f='${db:Status-Status} ${Package}\n' | sed -n 's/^installed //p' | sort; }
cleanup() {
  if $installed; then
    # The packages, and whatever apt-get pulled in for them that was not
    # here before, and nothing else.
    local added
    added=$(comm -13 "$work/before" <(installed_names))
    # shellcheck disable=SC2086  # the names are words
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $added >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
tree=$work/zemro-$version
mkdir "$tree"
# The tracked files and the new ones not ignored: what a commit would hold.
git ls-files -z --cached --others --exclude-standard |
  tar --null --files-from=- --ignore-failed-read -cf - | tar -xf - -C "$tree"

echo "== dpkg-buildpackage -us -uc -b"
# With the system's PATH, as a Debian build machine has it: pybuild runs the
# first python3.X on PATH, which must be Debian's (not, say, a pyenv shim's).
(cd "$tree" && PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="nocheck parallel=2 noautodbgsym" \
   dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
  { tail -50 "$work/build.log"; echo "check-packages: the package build failed" >&2; exit 1; }
grep -E "^dpkg-gensymbols|^ [+-]" "$work/build.log" || true

changes=("$work"/zemro_"$version"_*.changes)
echo "== lintian"
lintian --fail-on error,warning --display-info "${changes[@]}" | tee "$work/lintian.log"

for deb in "$work"/*.deb; do
  echo "== dpkg -c ${deb##*/}"
  dpkg -c "$deb" | awk '{ print $1, $NF }'
done
[ -z "$out" ] || { mkdir -p "$out"; cp "$work"/*.deb "$out"/; }

echo "== apt-get install"
installed_names >"$work/before"
installed=true
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$work"/*.deb >/dev/null

echo "== zmemu -- zminfo -a -c (installed)"
[ "$(command -v zminfo)" = /usr/bin/zminfo ] && [ "$(command -v zmemu)" = /usr/bin/zmemu ] ||
  { echo "check-packages: zminfo or zmemu is not the installed one" >&2; exit 1; }
(cd "$work" && zmemu -- zminfo -a -c)

echo "== consumers against the installed library"
scripts/check-install.sh --system

# Debian's python3, which the package installs for (not one first on PATH),
# started outside the tree, so the import finds the installed package.
echo "== zmemu -- python3 -c 'import zemro ...' (installed)"
serial=$(cd "$work" && zmemu --token --serial=7 -- /usr/bin/python3 -c \
  $'import zemro\nwith zemro.open_key() as key:\n    print(key.serial, zemro.__file__)')
echo "$serial"
[[ $serial == "7 /usr/lib/python3/dist-packages/zemro/__init__.py" ]] ||
  { echo "check-packages: the installed zemro did not read serial 7" >&2; exit 1; }
