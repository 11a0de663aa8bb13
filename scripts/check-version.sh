#!/usr/bin/env bash
# The version is said once, in CMakeLists.txt's project(); everything that
# repeats it must agree: the Debian changelog (and so every package), the
# packages' library name, their dependencies on it and the symbols file,
# the SONAME, the ABI baseline's name, the version line zminfo prints, its
# page and the tests' copy of it, the Python package's version and the
# README's find_package example and package build. The README's Python
# section names the oldest library the package takes, as the package does.
#   scripts/check-version.sh [BUILD_DIR]   (default: the project's build/)
# BUILD_DIR must hold a built zemro and zminfo. Prints each disagreement
# and ends with a non-zero status when there is one.
set -euo pipefail
build=${1:-}
[ -z "$build" ] || build=$(cd "$build" && pwd)
cd "$(dirname "$0")/.."
[ -n "$build" ] || build=$(cd build && pwd)

version=$(sed -n 's/^project(zemro VERSION \([0-9]*\.[0-9]*\.[0-9]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "check-version: no project(zemro VERSION x.y.z ...) in CMakeLists.txt" >&2; exit 2; }
major=${version%%.*}
minor=${version#*.}
minor=${minor%%.*}

bad=0
# agree WHAT EXPECTED ACTUAL
agree() {
  if [ "$2" != "$3" ]; then
    echo "check-version: $1 says \"$3\", the project $version (expected \"$2\")"
    bad=1
  fi
}

agree "debian/changelog" "$version" "$(dpkg-parsechangelog -l debian/changelog -S Version)"
agree "debian/control's library package" "libzemro$major" \
  "$(sed -n 's/^Package: \(libzemro[0-9][0-9]*\)$/\1/p' debian/control)"
# The development package depends on the library of its build; the Python
# package, built once for all architectures, on the library of its source,
# which a binNMU of the library (version +bN) still is.
while IFS= read -r dependency; do
  expected="libzemro$major (= \${binary:Version})"
  case $dependency in
    *source:Version*)
      expected="libzemro$major (>= \${source:Version}), libzemro$major (<< \${source:Version}.1~)" ;;
  esac
  agree "debian/control's dependency on the library" "$expected" "$dependency"
done < <(sed -n 's/^Depends: \(libzemro[0-9]* ([^)]*)\(, libzemro[0-9]* ([^)]*)\)*\),.*/\1/p' \
           debian/control)
agree "the symbols file's name" "debian/libzemro$major.symbols" "$(ls debian/libzemro*.symbols)"
agree "the symbols file's library" "libzemro.so.$major libzemro$major #MINVER#" \
  "$(head -1 debian/libzemro*.symbols)"
agree "debian/libzemro$major.install" "debian/libzemro$major.install" "$(ls debian/libzemro[0-9]*.install)"
agree "the ABI baseline's name" "abi/libzemro.so.$major.abi" "$(ls abi/libzemro.so.*.abi | sort -V | tail -1)"
agree "the built library's SONAME" "libzemro.so.$major" \
  "$(readelf -d "$build/lib/libzemro.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
agree "the built library's file" "libzemro.so.$version" "$(readlink "$build/lib/libzemro.so.$major")"
agree "zminfo -V" "$version" "$("$build/tool/zminfo" -V 2>&1 || true)"  # on standard error
agree "zminfo(1)'s -V" "$version" \
  "$(sed -n '/^\.It Fl V$/,/^\.It/s/^\.Dq \([0-9.]*\) ,$/\1/p' doc/zminfo.1)"
agree "README's package build" "/tmp/zemro-$version" \
  "$(grep -o '/tmp/zemro-[0-9.]*' README.md | sort -u | paste -sd' ')"
# Not the project's version: the oldest library the Python package takes.
needed=$(sed -n 's/^MINIMUM_VERSION = (\([0-9]*\), \([0-9]*\), \([0-9]*\))$/\1.\2.\3/p' \
  python/zemro/_native.py)
agree "README's library needed by the Python package" "$needed or newer" \
  "$(grep -o '[0-9.]* or newer, through' README.md | sed 's/, through//')"
agree "tests/expected_usage.h" "$version" \
  "$(sed -n 's/^inline const std::string kVersionLine = "\([^"]*\)\\n";$/\1/p' tests/expected_usage.h)"
agree "python/pyproject.toml" "$version" "$(sed -n 's/^version = "\(.*\)"$/\1/p' python/pyproject.toml)"
agree "README's find_package" "find_package(zemro $major.$minor REQUIRED)" \
  "$(grep -o 'find_package(zemro [0-9.]* REQUIRED)' README.md)"

if [ "$bad" -eq 0 ]; then
  echo "check-version: $version everywhere"
fi
exit "$bad"
