#!/usr/bin/env bash
# Checks what `cmake --install` puts in place, from an existing build:
#   scripts/check-install.sh [BUILD_DIR]      (default: the project's build/)
# It installs the build into a temporary prefix and checks the installed
# tree; builds a C program with pkg-config alone (the system's pkg-config
# directories hidden, with the library directory as run path) and a C++ program with
# find_package(zemro) alone, and has them read an emulated token through the
# installed zmemu; checks that the README's C example is the one built; lints
# the man pages and checks they cover every option and output line; tries the
# bash completion, and that each command's --help, man page and completion
# hold the same long options; checks that the udev rule holds exactly the build's
# device ids, and those of a second configuration with other ids; and checks
# that scripts/setup.sh and debian/control name each USB backend's package as
# cmake/usb_backend.cmake does. What it needs to know of the build's backend
# it reads from the usb_backend.txt that the configure step writes. Ends with
# "install checks: N passed, M failed" and a non-zero status on any failure.
#   scripts/check-install.sh --system
# runs the installed zminfo and the two consumers against the copy the
# distribution packages put under /usr (scripts/check-packages.sh).
set -euo pipefail
system=false
if [ "${1:-}" = --system ]; then
  system=true
  shift
fi
build=${1:-}
[ -z "$build" ] || build=$(cd "$build" && pwd)  # relative to where it was called from
cd "$(dirname "$0")/.."
src=$PWD
if ! $system; then
  [ -n "$build" ] || build=$(cd build && pwd)
  [ -f "$build/CMakeCache.txt" ] || { echo "check-install: $build is no build directory" >&2; exit 2; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

passed=0
failed=0
# check NAME COMMAND...: runs COMMAND (with errexit) in a subshell, counts it,
# and shows its output when it fails.
check() {
  local name=$1 status
  shift
  set +e
  (set -e; "$@") >"$work/log" 2>&1
  status=$?
  set -e
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok      $name"
  else
    failed=$((failed + 1))
    echo "FAILED  $name"
    sed 's/^/        /' "$work/log"
  fi
}

# same WHAT EXPECTED ACTUAL
same() {
  [ "$2" = "$3" ] && return 0
  printf '%s differs\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3"
  return 1
}

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# configure_only DIR CMAKE_OPTION...: the configure step alone, in DIR, its
# output in DIR.log.
configure_only() {
  local dir=$1
  shift
  cmake -S "$src" -B "$dir" -G Ninja -DZM_BUILD_TESTS=OFF -DZM_BUILD_EMULATOR=OFF \
    -DZM_BUILD_BENCH=OFF "$@" >"$dir.log" 2>&1 || { cat "$dir.log"; return 1; }
}
# The configuration the packages build (debian/rules): its options that
# choose a backend, on top of the defaults.
configure_packaged() {
  # shellcheck disable=SC2046  # the options are words
  configure_only "$1" $(grep -o -- '-DZM_USB_BACKEND=[A-Za-z0-9_]*' "$src/debian/rules")
}
# backend_fact DIR NAME: what cmake/usb_backend.cmake says of the backend
# configured in DIR (its usb_backend.txt, NAME=value a line).
backend_fact() { sed -n "s/^$2=//p" "$1/usb_backend.txt"; }
facts=$build  # the directory of the usb_backend.txt that fact reads

if $system; then
  # The packages' layout (debian/rules) in place of a build's cache.
  prefix=/usr
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  configure_packaged "$work/packaged" >&2 || exit 2
  facts=$work/packaged
  cache() {
    case $1 in
      CMAKE_PROJECT_VERSION) sed -n 's/^project(zemro VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt" ;;
      CMAKE_INSTALL_BINDIR) echo bin ;;
      CMAKE_INSTALL_SBINDIR) echo sbin ;;
      CMAKE_INSTALL_LIBDIR) echo "lib/$multiarch" ;;
      CMAKE_INSTALL_INCLUDEDIR) echo include ;;
      CMAKE_INSTALL_DATAROOTDIR) echo share ;;
      CMAKE_INSTALL_MANDIR) echo share/man ;;
      ZM_UDEV_RULES_DIR) echo lib/udev/rules.d ;;
      ZM_BASH_COMPLETION_DIR) echo share/bash-completion/completions ;;
      ZM_CMAKE_PACKAGE_DIR) echo "lib/$multiarch/cmake/zemro" ;;
    esac
  }
fi

# The build's USB backend. One that opens hidraw nodes reaches a token
# through the node the emulator makes for a token with a kernel driver.
[ -f "$facts/usb_backend.txt" ] ||
  { echo "check-install: $facts has no usb_backend.txt; configure it again" >&2; exit 2; }
fact() { backend_fact "$facts" "$1"; }
backend=$(fact ZM_USB_BACKEND)
token_driver=()
[ "$(fact ZM_USB_BACKEND_UDEV_SUBSYSTEM)" != hidraw ] || token_driver=(--kernel-driver)

# loads_installed_library PROGRAM: the dynamic loader gives PROGRAM the
# installed libzemro, not one from the build tree or the system.
loads_installed_library() {
  local found
  found=$(ldd "$1" | sed -n 's/^[[:space:]]*libzemro\.so\.[0-9]* => \([^ ]*\).*/\1/p')
  same "libzemro loaded by ${1##*/}" "$(realpath "$prefix/$libdir/libzemro.so.$version")" \
    "$(realpath "${found:-not found}" 2>/dev/null || echo "${found:-not found}")"
}

version=$(cache CMAKE_PROJECT_VERSION)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
for var in CMAKE_INSTALL_BINDIR CMAKE_INSTALL_SBINDIR CMAKE_INSTALL_LIBDIR \
           CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_DATAROOTDIR CMAKE_INSTALL_MANDIR \
           ZM_UDEV_RULES_DIR ZM_BASH_COMPLETION_DIR ZM_CMAKE_PACKAGE_DIR; do
  case $(cache "$var") in
    /*) echo "check-install: $var is an absolute path; installing into a temporary prefix" \
             "would write outside it" >&2
        exit 2 ;;
  esac
done
bindir=$prefix/$(cache CMAKE_INSTALL_BINDIR)
sbindir=$prefix/$(cache CMAKE_INSTALL_SBINDIR)
includedir=$prefix/$(cache CMAKE_INSTALL_INCLUDEDIR)/zemro
datarootdir=$(cache CMAKE_INSTALL_DATAROOTDIR)
mandir=$(cache CMAKE_INSTALL_MANDIR)  # empty in the cache means the default
manroot=$prefix/${mandir:-${datarootdir:-share}/man}
mandir=$manroot/man1
rule=$prefix/$(cache ZM_UDEV_RULES_DIR)/70-zemro.rules
completion=$prefix/$(cache ZM_BASH_COMPLETION_DIR)/zminfo
packagedir=$prefix/$(cache ZM_CMAKE_PACKAGE_DIR)
zmemu=$bindir/zmemu
# The cryptsetup plug-in and zmcryptenroll, an administrator's command
# (sbin, section 8), are built where libcryptsetup's files are.
with_luks=false
[ "$(cache ZM_BUILD_CRYPTSETUP_PLUGIN)" != ON ] || with_luks=true
# zmloginenroll, each user's command (bin, section 1), is built with the
# PAM module where libpam's files are.
with_pam=false
[ "$(cache ZM_BUILD_PAM_MODULE)" != ON ] || with_pam=true

# ------------------------------------------------------------ the tree

if ! $system; then
install_tree() {
  cmake --install "$build" --prefix "$prefix" >/dev/null
}
check "cmake --install into a temporary prefix" install_tree
if [ ! -d "$prefix" ]; then
  echo "install checks: $passed passed, $((failed + 1)) failed (nothing installed)"
  exit 1
fi

installed_tree() {
  local missing=0 f
  for f in "$bindir/zminfo" "$bindir/zmchallenge" "$bindir/zmemu" \
           "$prefix/$libdir/libzemro.so.$version" \
           "$includedir/zemro.h" "$includedir/zemro_crypto.h" "$includedir/zemro_ids.h" \
           "$prefix/$libdir/pkgconfig/zemro.pc" \
           "$packagedir/zemroConfig.cmake" "$packagedir/zemroConfigVersion.cmake" \
           "$packagedir/zemroTargets.cmake" \
           "$mandir/zminfo.1" "$mandir/zmchallenge.1" "$mandir/zmemu.1" "$rule" "$completion" \
           "${completion%/*}/zmchallenge"; do
    [ -f "$f" ] || { echo "missing: ${f#"$prefix"/}"; missing=1; }
  done
  for f in "$bindir/zminfo" "$bindir/zmchallenge" "$bindir/zmemu"; do
    [ -x "$f" ] || { echo "not executable: ${f#"$prefix"/}"; missing=1; }
  done
  if $with_luks; then
    for f in "$manroot/man8/zmcryptenroll.8" "${completion%/*}/zmcryptenroll"; do
      [ -f "$f" ] || { echo "missing: ${f#"$prefix"/}"; missing=1; }
    done
    [ -x "$sbindir/zmcryptenroll" ] || { echo "not executable: sbin/zmcryptenroll"; missing=1; }
  fi
  if $with_pam; then
    for f in "$mandir/zmloginenroll.1" "${completion%/*}/zmloginenroll"; do
      [ -f "$f" ] || { echo "missing: ${f#"$prefix"/}"; missing=1; }
    done
    [ -x "$bindir/zmloginenroll" ] || { echo "not executable: bin/zmloginenroll"; missing=1; }
  fi
  return "$missing"
}
check "installed tree holds every file" installed_tree

library_names() {
  local soname major=${version%%.*}
  soname=$(readelf -d "$prefix/$libdir/libzemro.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  same "soname" "libzemro.so.$major" "$soname"
  same "libzemro.so.$major" "libzemro.so.$version" "$(readlink "$prefix/$libdir/libzemro.so.$major")"
  same "development link" "libzemro.so.$major" "$(readlink "$prefix/$libdir/libzemro.so")"
}
check "library has its soname and development link" library_names

no_build_paths() {
  # Nothing installed may point back into the source or build tree.
  local found=0 f
  grep -rlF -e "$build" -e "$src/" "$prefix" --include='*.pc' --include='*.cmake' --include='*.h' &&
    found=1
  for f in "$bindir/zminfo" "$bindir/zmchallenge" "$bindir/zmemu" \
           "$prefix/$libdir/libzemro.so.$version" $($with_luks && echo "$sbindir/zmcryptenroll") \
           $($with_pam && echo "$bindir/zmloginenroll"); do
    readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -F -e "$build" -e "$src/" && found=1
  done
  return "$found"
}
check "installed files name no build or source path" no_build_paths
fi

installed_zminfo() {
  # No LD_LIBRARY_PATH: zminfo finds the installed library by its run path.
  loads_installed_library "$bindir/zminfo"
  same "zminfo -q -H -m" $'0123\ncbde' "$("$zmemu" --serial=291 "${token_driver[@]}" -- "$bindir/zminfo" -q -H -m)"
}
check "installed zminfo reads an emulated token through the installed zmemu" installed_zminfo

installed_zmchallenge() {
  loads_installed_library "$bindir/zmchallenge"
  same "zmchallenge --slot=1 0102" "$(printf '\001\002' |
      openssl dgst -sha1 -mac HMAC -macopt hexkey:000102030405060708090a0b0c0d0e0f10111213 -r |
      cut -d' ' -f1)" \
    "$("$zmemu" "${token_driver[@]}" -- "$bindir/zmchallenge" --slot=1 0102)"
}
check "installed zmchallenge answers an emulated token's challenge" installed_zmchallenge

# The shim goes ahead of umockdev's preload in every process of COMMAND; an
# install under another prefix than the configured one has it all the same.
installed_shim() {
  # shellcheck disable=SC2016
  local first
  first=$("$zmemu" -- sh -c 'printf %s "${LD_PRELOAD%%:*}"')
  same "LD_PRELOAD of COMMAND, first entry" \
    "$(realpath "$prefix/$libdir/zmemu/libzmemu-bind.so")" "$(realpath "$first")"
}
[ "$prefix" = /usr ] || check "the installed zmemu finds its shim under the prefix it is in" installed_shim

# The dynamic loader splits LD_PRELOAD at spaces and colons: zmemu installed
# under a prefix that has them preloads its shim all the same, with no
# complaint of the loader's in COMMAND.
spaced_prefix() {
  local spaced="$work/a prefix: with spaces"
  cmake --install "$build" --prefix "$spaced" --component emulator >/dev/null
  same "zminfo -s under zmemu installed in '$spaced', with its standard error" "serial: 291" \
    "$("$spaced/$(cache CMAKE_INSTALL_BINDIR)/zmemu" --serial=291 "${token_driver[@]}" -- \
        "$bindir/zminfo" -s 2>&1)"
}
$system || check "zmemu installed under a prefix with spaces and colons" spaced_prefix

# ------------------------------------------------------------ consumers

pkg_config_consumer() {
  # Only the installed prefix is searched: the system's directories, and so
  # libusb's .pc file, are hidden.
  export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
  unset PKG_CONFIG_PATH
  same "pkg-config version" "$version" "$(pkg-config --modversion zemro)"
  same "pkg-config prefix" "$prefix" "$(pkg-config --variable=prefix zemro)"
  # (pkg-config ends its flags with a blank)
  same "pkg-config --cflags" "-I$includedir" "$(pkg-config --cflags zemro | sed 's/ *$//')"
  local libs="-L$prefix/$libdir -lzemro"
  $system && libs=-lzemro  # pkg-config leaves out the system's own directory
  same "pkg-config --libs" "$libs" "$(pkg-config --libs zemro | sed 's/ *$//')"
  local usb_lib
  for usb_lib in $(fact ZM_USB_BACKEND_LIBS | tr ';' ' '); do
    pkg-config --static --libs zemro | grep -qw -- "$usb_lib" ||
      { echo "no $usb_lib in pkg-config --static --libs"; return 1; }
  done
  # The route the README gives for a prefix outside the loader's path: the
  # library directory as the program's run path, no LD_LIBRARY_PATH.
  unset LD_LIBRARY_PATH
  # shellcheck disable=SC2046  # the flags are words
  "${CC:-cc}" -std=c11 -Wall -Wextra -Wpedantic -Werror "$src/tests/consumer/example.c" \
    $(pkg-config --cflags --libs zemro) -Wl,-rpath,"$(pkg-config --variable=libdir zemro)" \
    -o "$work/example"
  loads_installed_library "$work/example"
  same "example" "serial 4096, firmware 2.5.1" \
    "$("$zmemu" --serial=4096 --version=2.5.1 "${token_driver[@]}" -- "$work/example")"
  # No token: the library's error on standard error, status 1.
  local status=0
  "$work/example" 2>"$work/err" || status=$?
  same "example without a token: status" 1 "$status"
  same "example without a token: error" "zm_open_key: no zemro present" "$(cat "$work/err")"
}
check "C program built with pkg-config alone reads a token" pkg_config_consumer

cmake_consumer() {
  local key=4b65792d666f722d74686520636f6e73756d6572
  cmake -S "$src/tests/consumer/cmake" -B "$work/consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
  same "zemro_DIR" "$packagedir" "$(sed -n 's/^zemro_DIR:[A-Z]*=//p' "$work/consumer/CMakeCache.txt")"
  cmake --build "$work/consumer" >/dev/null
  loads_installed_library "$work/consumer/zemro_consumer"
  same "consumer" "serial 4096 modhex ccccbccc hmac ok" \
    "$("$zmemu" --serial=4096 --hmac-key="$key" "${token_driver[@]}" -- "$work/consumer/zemro_consumer" "$key")"
}
check "C++ program built with find_package(zemro) alone reads a token" cmake_consumer
if $system; then
  echo "install checks: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
fi

readme_example() {
  # The first fenced C block of the README.
  awk '/^```c$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' \
    "$src/README.md" >"$work/readme_example.c"
  [ -s "$work/readme_example.c" ] || { echo "README.md has no \`\`\`c block"; return 1; }
  diff -u "$src/tests/consumer/example.c" "$work/readme_example.c"
}
check "README's C example is tests/consumer/example.c" readme_example

# ------------------------------------------------ man pages, completion

# The commands of the zminfo family: each installs a bash completion of
# its own name, beside its man page.
commands=$(ls "${completion%/*}" 2>/dev/null || true)
# A command's program (bin, else sbin) and its page (whatever its section).
program_of() {
  if [ -x "$bindir/$1" ]; then echo "$bindir/$1"; else echo "$sbindir/$1"; fi
}
page_of() {
  local page
  for page in "$manroot"/man[1-8]/"$1".[1-8]; do
    [ -f "$page" ] && { echo "$page"; return; }
  done
  echo "$mandir/$1.1"  # missing: the check names the page it looked for
}

man_lint() {
  local page
  for page in "$mandir/zmemu.1" $(for c in $commands; do page_of "$c"; done); do
    mandoc -T lint -W warning "$page"
    same "groff warnings for ${page##*/}" "" "$(groff -ww -z -mandoc "$page" 2>&1)"
  done
}
check "man pages lint clean (mandoc -W warning, groff -ww)" man_lint

# zminfo's one-letter options and output labels, as the tool defines them.
options=$(sed -n 's/.*optstring\[\] = "-\{0,1\}\([^"]*\)".*/\1/p' "$src/tool/options.cpp" | tr -d ':' | fold -w1)
labels=$(grep -o '"[a-z0-9_]\+: "' "$src/tool/facts.cpp" | tr -d '"')
# A command's long options, as its installed --help lists them (a line of
# its own each, after "-x, " when a letter goes with it): their names alone,
# without "--" or a value.
long_options() {
  "$(program_of "$1")" --help |
    sed -n 's/^\t\(-[A-Za-z], \)\{0,1\}--\([a-z][a-z0-9-]*\).*/\2/p' | sort
}
# The long options that a command's page, of whatever section, has an
# entry for (.It Fl \-name, alone or beside a one-letter one).
man_long_options() {
  grep '^\.It ' "$(page_of "$1")" | grep -o 'Fl \\-[a-z][a-z0-9\\-]*' |
    sed 's/^Fl \\-//; s/\\-/-/g' | sort -u
}
# What a command's completion offers after COMP_WORDS, one word a line.
offers() {
  local command=$1
  shift
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _"$1"
           printf "%s\n" "${COMPREPLY[@]}"' _ "${completion%/*}/$command" "$command" "$@"
}

man_coverage() {
  [ -n "$options" ] || { echo "no options found in tool/options.cpp"; return 1; }
  [ -n "$labels" ] || { echo "no output labels found in tool/facts.cpp"; return 1; }
  local page=$mandir/zminfo.1 man_options man_labels
  # The page's option entries and its output lines, each set against the
  # tool's: one missing from either side shows.
  man_options=$(sed -n 's/^\.It Fl \([A-Za-z0-9]\)\( .*\)\{0,1\}$/\1/p' "$page")
  man_labels=$(sed -n 's/^\.It Li "\([a-z0-9_]*: \)".*/\1/p' "$page")
  same "options (options.cpp, then zminfo.1)" "$(echo "$options" | sort)" "$(echo "$man_options" | sort)"
  same "output labels (facts.cpp, then zminfo.1)" "$(echo "$labels" | sort)" "$(echo "$man_labels" | sort)"
}
check "zminfo.1 describes every option and every output line" man_coverage

# Every command: its --help, its page and its completion hold the same long
# options.
long_option_coverage() {
  local command tool_long_options page status=0
  [ -n "$commands" ] || { echo "no completions installed"; return 1; }
  for command in $commands; do
    tool_long_options=$(long_options "$command")
    page=$(page_of "$command")
    [ -n "$tool_long_options" ] || { echo "no long options in $command --help"; status=1; }
    same "long options ($command --help, then ${page##*/})" "$tool_long_options" \
      "$(man_long_options "$command")" || status=1
    same "long options ($command --help, then the completion after --)" "$tool_long_options" \
      "$(offers "$command" -- | sed 's/^--//; s/=$//' | sort)" || status=1
  done
  return $status
}
check "each command's --help, man page and completion hold the same long options" \
  long_option_coverage

completion_offers() {
  local offered expected
  offered=$(offers zminfo - | sort)
  expected=$(echo "$options" | sed 's/^/-/' | sort)
  same "options offered after -" "$expected" "$offered"
  # After -n (alone or ending a group) comes the index: nothing to offer.
  same "offers after: zminfo -n ''" "" "$(offers zminfo -n '')"
  same "offers after: zminfo -qn ''" "" "$(offers zminfo -qn '')"
}
check "bash completion offers every option of zminfo" completion_offers

# -------------------------------------------------------------- udev rule

# rule_ids FILE: "vvvv:pppp" of each rule line, sorted; fails on any
# other line that is not a comment. A rule line is the backend's rule with
# four lower-case hex digits for each id, and names its udev subsystem.
rule_ids() {
  local template subsystem pattern line ids=() bad=0
  template=$(fact ZM_USB_BACKEND_UDEV_RULE)
  subsystem="SUBSYSTEM==\"$(fact ZM_USB_BACKEND_UDEV_SUBSYSTEM)\""
  [[ $template == *"$subsystem"* ]] ||
    { echo "the rule names no $subsystem: $template" >&2; bad=1; }
  pattern=$(printf '%s' "$template" | sed -e 's/[][\.*^$+?(){}|]/\\&/g' \
              -e 's/<VID>/([0-9a-f]{4})/' -e 's/<PID>/([0-9a-f]{4})/')
  while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    if [[ $line =~ ^$pattern$ ]]; then
      ids+=("${BASH_REMATCH[1]}:${BASH_REMATCH[2]}")
    else
      echo "unexpected line: $line" >&2
      bad=1
    fi
  done <"$1"
  ((${#ids[@]} == 0)) || printf '%s\n' "${ids[@]}" | sort
  return "$bad"
}

# header_ids FILE: the same pairs from a zemro_ids.h, the ids the library opens.
header_ids() {
  local family vid pids pid
  for family in PRIMARY SECONDARY; do
    vid=$(sed -n "s/^#define ZM_${family}_VENDOR_ID \(.*\)$/\1/p" "$1")
    pids=$(sed -n "s/^#define ZM_${family}_PRODUCT_IDS { \(.*\) }$/\1/p" "$1" | tr -d ' ' | tr ',' ' ')
    for pid in $pids; do printf '%04x:%04x\n' "$((vid))" "$((pid))"; done
  done | sort
}

rule_matches_build() {
  local expected actual
  expected=$(header_ids "$includedir/zemro_ids.h")
  actual=$(rule_ids "$rule")
  same "rule ids" "$expected" "$actual"
  same "number of ids" 11 "$(echo "$expected" | wc -l)"
}
check "udev rule holds exactly the build's device ids" rule_matches_build

# A second configuration with other ids, written in every accepted form
# (upper and lower case, short, decimal); only the configure step runs.
configure_ids() {
  configure_only "$work/ids" -DZM_USB_BACKEND="$backend" "$@" >/dev/null
}
rule_matches_other_ids() {
  local actual
  configure_ids -DZM_PRIMARY_VENDOR_ID=0x4242 \
    -DZM_PRIMARY_PRODUCT_IDS='0x10;0x11;0x12;0x13;0x14;0x15;0x16;0x17;0x0abc;0xBEEF' \
    -DZM_SECONDARY_VENDOR_ID=4660 -DZM_SECONDARY_PRODUCT_IDS=0X7 ||
    { cat "$work/ids.log"; return 1; }
  actual=$(rule_ids "$work/ids/udev/70-zemro.rules")
  same "rule ids" "$(printf '%s\n' 4242:0010 4242:0011 4242:0012 4242:0013 4242:0014 \
                       4242:0015 4242:0016 4242:0017 4242:0abc 4242:beef 1234:0007 | sort)" \
    "$actual"
  same "rule and header" "$(header_ids "$work/ids/include/zemro_ids.h")" "$actual"
}
check "udev rule holds exactly other configured ids" rule_matches_other_ids

bad_ids_refused() {
  local id
  for id in 0x12345 65536 0123 12ab; do
    if configure_ids -DZM_SECONDARY_VENDOR_ID="$id"; then
      echo "configuring with vendor id $id succeeded"
      return 1
    fi
    grep -q "no 16-bit USB id" "$work/ids.log" || { cat "$work/ids.log"; return 1; }
  done
}
check "configuring with an id that is no 16-bit number fails" bad_ids_refused

# ------------------------------------------------------- backend packages

# build_depends: the Build-Depends of debian/control, one package a line.
build_depends() {
  awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); print; next }
       on && /^[ \t]/ { print; next }
       { on = 0 }' "$src/debian/control" |
    tr ',' '\n' | sed 's/([^)]*)//; s/\[[^]]*\]//; s/^[[:space:]]*//; s/[[:space:]]*$//; /^$/d'
}

# Each backend the cache offers, configured on its own: scripts/setup.sh
# installs its package, and debian/control names the package of the one the
# packages build, and no other backend's.
backend_packages() {
  local b package packaged setup_packages depends
  setup_packages=$("$src/scripts/setup.sh" --packages)
  depends=$(build_depends)
  configure_packaged "$work/packaged-backend"
  packaged=$(backend_fact "$work/packaged-backend" ZM_USB_BACKEND)
  for b in $(cache ZM_USB_BACKEND-STRINGS | tr ';' ' '); do
    configure_only "$work/backend-$b" -DZM_USB_BACKEND="$b"
    package=$(backend_fact "$work/backend-$b" ZM_USB_BACKEND_PACKAGE)
    [ -n "$package" ] || { echo "$b: cmake/usb_backend.cmake names no package"; return 1; }
    grep -qxF -- "$package" <<<"$setup_packages" ||
      { echo "$b: scripts/setup.sh does not install $package"; return 1; }
    if [ "$b" = "$packaged" ]; then
      grep -qxF -- "$package" <<<"$depends" ||
        { echo "$b: debian/control's Build-Depends lack $package (the packages build $b)"
          return 1; }
    else
      ! grep -qxF -- "$package" <<<"$depends" ||
        { echo "$b: debian/control's Build-Depends name $package (the packages build $packaged)"
          return 1; }
    fi
  done
}
check "setup.sh and debian/control name each backend's package as cmake/usb_backend.cmake" \
  backend_packages

echo "install checks: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
