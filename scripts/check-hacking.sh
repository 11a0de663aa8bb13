#!/usr/bin/env bash
# Keeps HACKING.md true and the sources within its column limit:
#  - every path HACKING.md names (in `backticks` or a code block) exists in
#    the tree; a bare file name somewhere in it; `<x>` matches anything;
#  - every program or CMake target it names is one of the configured build,
#    or a CMake function of the sources; every ctest area (`frame.`) or test
#    name (`device.layering`) is one ctest lists; every `function()` is
#    defined or called somewhere in the sources;
#  - no line of lib/ tool/ emu/ include/ luks/ pam/ tests/ fuzz/ bench/ (C and C++,
#    test vectors aside) is over 100 columns.
#   scripts/check-hacking.sh [BUILD_DIR]   (default: build, configured)
# Prints one line per fault and ends non-zero when there is one.
set -euo pipefail
build=${1:-build}
[ -z "${1:-}" ] || build=$(cd "$build" && pwd)
cd "$(dirname "$0")/.."
doc=HACKING.md
limit=100
failed=0
fault() { echo "check-hacking: $*"; failed=1; }

[ -f "$build/CMakeCache.txt" ] || {
  echo "check-hacking: $build is not a configured build (run scripts/setup.sh)" >&2
  exit 2
}

# --- what the build and the sources define ----------------------------------
targets=$(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_.+-]*\): .*/\1/p')
cmake_files=$(find . -path ./build\* -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -print)
# INTERFACE libraries have no build rule, and CMake functions are no target.
# shellcheck disable=SC2086
cmake_names=$(sed -n -E 's/^[[:space:]]*(add_library\(([A-Za-z0-9_]+) INTERFACE|function\(([A-Za-z0-9_]+)).*/\2\3/p' \
  $cmake_files)
ctests=$(ctest --test-dir "$build" -N | sed -n -E 's/^[[:space:]]*Test +#[0-9]+: ([^ ]+).*/\1/p')
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  tree=$(git ls-files --cached --others --exclude-standard)
else
  tree=$(find . -path './build*' -prune -o -type f -print | sed 's|^\./||')
fi
sources="lib tool emu include luks pam tests fuzz bench"

# --- the names HACKING.md uses -------------------------------------------------
# Each word of a `span` and of a fenced block, stripped of punctuation after it.
words() {
  awk '/^```/ { fenced = !fenced; next }
       fenced { print; next }
       { line = $0
         while (match(line, /`[^`]+`/)) {
           print substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, RSTART + RLENGTH)
         } }' "$doc" | tr -s ' \t' '\n' | sed -E 's/[,;:]+$//' | grep -v '^$' | sort -u
}

is_path() {
  case $1 in
    [!A-Za-z0-9._]*|*::*|*=*|*'"'*|*'{'*|*'('*|*'#'*) return 1 ;;
    */*) return 0 ;;
    .[a-z]*[-_]*) return 0 ;;  # .clang-format, .clang-tidy
    *.md|*.sh|*.h|*.c|*.cpp|*.txt|*.map|*.in|*.cmake|*.py) return 0 ;;
  esac
  return 1
}

check_path() {
  local name=$1 pattern
  pattern=$(printf '%s' "$name" | sed -E 's/<[^>]*>/*/g')
  case $name in
    */*)
      # shellcheck disable=SC2086
      compgen -G "${pattern%/}" >/dev/null || fault "$doc names $name: no such path" ;;
    *)
      grep -qE "(^|/)$(printf '%s' "$pattern" | sed 's/[.]/\\./g; s/[*]/.*/g')\$" <<<"$tree" ||
        fault "$doc names $name: no such file in the tree" ;;
  esac
}

while IFS= read -r w; do
  if is_path "$w"; then
    check_path "$w"
  elif [[ $w =~ ^[a-z]+\.$ ]]; then
    grep -q "^${w//./\\.}" <<<"$ctests" || fault "$doc names $w: no ctest area of that name in $build"
  elif [[ $w =~ ^[a-z]+\.[A-Za-z_][A-Za-z0-9_./]*$ ]]; then
    grep -qxF "$w" <<<"$ctests" || grep -q "^${w//./\\.}\." <<<"$ctests" ||
      fault "$doc names $w: no ctest of that name in $build"
  elif [[ $w =~ ^((zm|fuzz)_[a-z0-9_]+_(tests?|checks?|bench(es)?|selftest|probe|replay|matrix)|fuzz_[a-z0-9_]+|(zminfo|zmemu|zemro)(_[a-z0-9_]+)?|doc)$ ]] &&
       ! grep -rqw -- "$w" include; then  # not a name of the C API
    grep -qxF "$w" <<<"$targets" || grep -qxF "$w" <<<"$cmake_names" ||
      fault "$doc names $w: no program, target or CMake function of that name in $build"
  elif [[ $w =~ ^([A-Za-z_][A-Za-z0-9_]*)\(\)$ ]]; then
    # shellcheck disable=SC2086
    grep -rqw --include='*.[ch]' --include='*.cpp' -- "${BASH_REMATCH[1]}" $sources ||
      grep -qw -- "${BASH_REMATCH[1]}" $cmake_files ||
      fault "$doc names $w: no function of that name in $sources or the CMake files"
  fi
done < <(words)

# --- the column limit ----------------------------------------------------------
# shellcheck disable=SC2086
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  fault "$file:$line: ${#text} columns, over $limit"
done < <(find $sources \( -path tests/vectors -o -path fuzz/corpus \) -prune -o \
           -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | sort |
         xargs env LC_ALL=C.UTF-8 grep -nE "^.{$((limit + 1)),}" /dev/null || true)

[ "$failed" -eq 0 ] && echo "check-hacking: every name in $doc exists; no line over $limit columns"
exit "$failed"
