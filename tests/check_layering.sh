#!/bin/sh
# The module map's include rules (HACKING.md), checked over the sources.
# Run from the project root. Prints each broken rule; fails if any is.
T=$(printf '\t')
status=0

# includes PATH...: "file<TAB>header" for every quoted or angled include.
includes() {
  grep -rHoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]' "$@" |
    sed -E "s/:[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]([^>\"]+)[>\"]\$/$T\\1/"
}

# check TEXT OFFENDERS: each offending "file<TAB>header" line is reported.
check() {
  if [ -n "$2" ]; then
    echo "broken: $1"
    echo "$2" | sed 's/^/  /'
    status=1
  fi
}

std_c="(stdbool|stddef|stdint|errno|getopt|limits|stdio|stdlib|string|unistd|signal|fcntl|poll|sys/[a-z]+)\.h"
std_cxx="[a-z_]+"  # the C++ library's headers have no extension
intrinsics="(immintrin|cpuid|arm_neon)\.h"

# The backends are the files of lib/usb/, one per USB stack; the core
# reaches them only through lib/usb/zm_usb.h, the seam.
check "only the libusb backend includes libusb.h" "$(includes lib tool include |
  grep -E "$T(libusb-1\.0/)?libusb\.h\$" | grep -vE "^lib/usb/libusb\.cpp$T")"

check "only the hidapi backend includes hidapi.h" "$(includes lib tool include |
  grep -E "$T(hidapi/)?hidapi\.h\$" | grep -vE "^lib/usb/hidapi\.cpp$T")"

check "the seam header includes only the public header and standard headers" "$(
  includes lib/usb/zm_usb.h | grep -vE "$T(zemro\.h|$std_c|$std_cxx)\$")"

# The wipe is no part of the core: a backend's report buffers carry secrets.
check "a backend includes the seam, the port-path helper, the wipe and its stack, nothing of the core" "$(
  includes lib/usb/*.cpp | grep -vE "$T(usb/(zm_usb|location)\.h|zemro\.h|zm_wipe\.h|(libusb-1\.0/)?libusb\.h|(hidapi/)?hidapi\.h|dirent\.h|$std_c|$std_cxx)\$")"

check "the core includes no backend file, only the seam" "$(
  includes lib/zmcore_*.cpp lib/zmstatus.cpp lib/zm_internal.h |
  grep -E "${T}usb/" | grep -vE "${T}usb/zm_usb\.h\$")"

check "the public headers include only each other and the C standard headers" "$(
  includes include | grep -vE "$T((zemro|zemro_crypto|zemro_ids)\.h|$std_c)\$")"

tool_own="$(cd tool && ls *.h | sed 's/\./\\./' | paste -sd'|')"
check "the tool includes only zemro.h of the project, its own headers and the JSON writer" "$(
  includes tool | grep -vE "$T(zemro\.h|$tool_own|nlohmann/json\.hpp|$std_c|$std_cxx)\$")"

# The disk plug-in is a client of the library like any other program;
# zmcryptenroll (luks/cryptenroll*) beside it is a command of the tool's
# family, which may also include the tool's headers and the terminal's.
luks_own="$(cd luks && ls *.h | sed 's/\./\\./' | paste -sd'|')"
check "the disk plug-in includes the public headers, its own, libcryptsetup's and json-c's" "$(
  includes luks | grep -vE "^luks/cryptenroll[a-z_]*\.(cpp|h)$T" |
  grep -vE "$T((zemro|zemro_crypto)\.h|$luks_own|libcryptsetup\.h|json-c/json\.h|$std_c|$std_cxx)\$")"
check "zmcryptenroll includes what the plug-in may, the tool's headers and termios.h" "$(
  includes luks/cryptenroll* |
  grep -vE "$T((zemro|zemro_crypto)\.h|$luks_own|$tool_own|libcryptsetup\.h|termios\.h|$std_c|$std_cxx)\$")"

# The PAM module and the login parts it shares with zmloginenroll are
# clients of the library too; zmloginenroll (pam/loginenroll*, and the
# user's rights it takes, login_rights) is a command of the tool's family.
pam_own="$(cd pam && ls *.h | sed 's/\./\\./' | paste -sd'|')"
check "the PAM module and the login parts include the public headers, their own, libpam's and the system's" "$(
  includes pam | grep -vE "^pam/(loginenroll[a-z_]*|login_rights)\.(cpp|h)$T" |
  grep -vE "$T((zemro|zemro_crypto)\.h|$pam_own|security/pam_(modules|ext|modutil|appl)\.h|syslog\.h|pwd\.h|grp\.h|$std_c|$std_cxx)\$")"
check "zmloginenroll includes what the login parts may (libpam's aside) and the tool's headers" "$(
  includes pam/loginenroll* pam/login_rights* |
  grep -vE "$T((zemro|zemro_crypto)\.h|$pam_own|$tool_own|syslog\.h|pwd\.h|grp\.h|$std_c|$std_cxx)\$")"

check "zm_internal.h belongs to the core and its tests, fuzz targets and benchmarks" "$(
  includes tool emu include lib/codec lib/digest | grep -E "${T}zm_internal\.h\$")"

check "codec and digest modules include public headers, their own directory and the dispatch" "$(
  includes lib/codec lib/digest |
  grep -vE "$T((\.\./)?(zemro|zemro_crypto|zm_cpu|zm_wipe)\.h|[a-z0-9_-]+\.h|$std_c|$std_cxx|$intrinsics)\$")"

check "the token core reaches codecs and digests only through the public header" "$(
  includes lib/zmcore_*.cpp lib/zmstatus.cpp lib/zm_internal.h |
  grep -E "$T((codec|digest)/|(sha_private|sha2_rounds|aes_impl)\.h\$)")"

check "codecs do not reach into the digest modules" "$(
  includes lib/codec | grep -E "$T((\.\./)?digest/|sha_private\.h\$|sha2_rounds\.h\$)")"

[ "$status" -eq 0 ] && echo "layering: every rule holds"
exit "$status"
