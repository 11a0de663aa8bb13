#!/usr/bin/env bash
# Builds the Debian packages from debian/ in a copy of the tree (the
# package build writes beside the tree it builds), lints them, installs
# them on this machine, runs the installed zminfo under the installed
# zmemu, the install check's two consumers, the Python package, the
# cryptsetup token plug-in (through the cryptsetup command) and the PAM
# module (through pamtester, with a service file of its own in /etc/pam.d
# for the while) against the installed copy, and purges the packages again. Needs root (or sudo)
# for apt-get.
#   scripts/check-packages.sh [OUT_DIR]   (OUT_DIR keeps the .deb files)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=${1:-}
packages=(libzemro1 libzemro-dev zminfo zmemu python3-zemro libcryptsetup-token-zemro libpam-zemro)

scripts/install-packages.sh --no-install-recommends \
  build-essential debhelper dpkg-dev fakeroot lintian doxygen nlohmann-json3-dev \
  libcryptsetup-dev libjson-c-dev cryptsetup-bin libpam0g-dev pamtester \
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
# The PAM service that pamtester runs, named for this run alone.
service=zemro-check-$$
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
  $sudo rm -f "/etc/pam.d/$service"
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

# The plug-in where cryptsetup loads it from, through the cryptsetup
# command under zmemu, on an image enrolled here apart from the plug-in:
# the token's answer and the passphrase computed by Python from the
# emulator's slot 2 key, as luks/derive.h says. --test-passphrase checks a
# keyslot without device-mapper.
echo "== cryptsetup with the installed plug-in under zmemu"
folder=$(cryptsetup --help | sed -n 's/^LUKS2 external token plugin path: \(.*\)\.$/\1/p')
plugin=$(dpkg -L libcryptsetup-token-zemro | grep '/libcryptsetup-token-zemro\.so$')
echo "$plugin"
[ "$(realpath -e "$folder/libcryptsetup-token-zemro.so")" = "$(realpath -e "$plugin")" ] ||
  { echo "check-packages: the plug-in is not in cryptsetup's folder $folder" >&2; exit 1; }
luks=$work/luks
mkdir "$luks"
fast=(-q --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000)
challenge=a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf
salt=00112233445566778899aabbccddeeff
# passphrase PIN|-   (-: no PIN mixed in)
passphrase() {
  /usr/bin/python3 -c 'import hmac, hashlib, sys
challenge, salt, pin = sys.argv[1:4]
key = bytes.fromhex("202122232425262728292a2b2c2d2e2f30313233")  # zmemu slot 2
text = hmac.new(key, bytes.fromhex(challenge), hashlib.sha1).hexdigest()
if pin != "-":
    text += hashlib.sha256(pin.encode()).hexdigest()
derived = hashlib.pbkdf2_hmac("sha256", text.encode(), bytes.fromhex(salt), 1000, 32)
print(derived.hex(), end="")' \
    "$challenge" "$salt" "$1"
}
# token_json KEYSLOT PIN(true|false) [EXTRA]
token_json() {
  printf '{"type":"zemro","keyslots":["%s"],"zemro_serial":1234567,"zemro_slot":2,' "$1"
  printf '"zemro_challenge":"%s","zemro_pin":%s,"zemro_kdf":"pbkdf2-sha256",' "$challenge" "$2"
  printf '"zemro_iterations":1000,"zemro_salt":"%s"%s}' "$salt" "${3:-}"
}
# enrol IMAGE KEYSLOT PIN|-: the keyslot and its token, imported with the
# plug-in, which checks the token.
enrol() {
  passphrase "$3" >"$luks/new"
  local pin=false
  [ "$3" = - ] || pin=true
  token_json "$2" "$pin" ',"zemro_label":"check"' >"$luks/token.json"
  cryptsetup luksAddKey "${fast[@]}" --key-file "$luks/pw" -S "$2" "$1" "$luks/new"
  cryptsetup token import --json-file "$luks/token.json" "$1"
}
printf pw >"$luks/pw"
for image in img pin-img; do
  truncate -s 32M "$luks/$image"
  cryptsetup luksFormat "${fast[@]}" --key-file "$luks/pw" "$luks/$image"
done
enrol "$luks/img" 1 -
enrol "$luks/pin-img" 1 1234

echo "-- open --test-passphrase --token-only, the token plugged in"
(cd "$work" && zmemu --token -- cryptsetup open -v --test-passphrase --token-only "$luks/img")
# The plug-in says why in cryptsetup's debug lines.
echo "-- the same with no token plugged in (a device that is no token)"
status=0
out=$(cd "$work" && zmemu --device=0001:0002 -- \
        cryptsetup open --debug --test-passphrase --token-only "$luks/img" 2>&1) || status=$?
grep "zemro:" <<<"$out" || true
echo "status $status"
[ "$status" -ne 0 ] || { echo "check-packages: the image opened with no token" >&2; exit 1; }
grep -q "zemro: token 1234567 not opened: " <<<"$out" ||
  { echo "check-packages: the plug-in did not find the token missing" >&2; exit 1; }
echo "-- the passphrase, the token missing still"
(cd "$work" && zmemu --device=0001:0002 -- \
   cryptsetup open -v --test-passphrase --key-file "$luks/pw" "$luks/img")
echo "-- luksDump: the token's lines"
dump=$(cryptsetup luksDump "$luks/img")
echo "$dump" | sed -n '/^Tokens:/,/^Digests:/p'
for line in $'\tSerial:     1234567' $'\tSlot:       2' $'\tPIN:        no' \
            $'\tKDF:        pbkdf2-sha256, 1000 iterations' $'\tLabel:      check'; do
  grep -qxF "$line" <<<"$dump" ||
    { echo "check-packages: luksDump lacks the plug-in's line \"$line\"" >&2; exit 1; }
done
echo "-- token import refuses a bad token (a 31-byte challenge)"
token_json 1 false | sed "s/$challenge/${challenge:0:62}/" >"$luks/bad.json"
if cryptsetup token import --json-file "$luks/bad.json" "$luks/img"; then
  echo "check-packages: token import took a bad token" >&2; exit 1
fi
# A wrong PIN opens no keyslot: cryptsetup's status 2, a bad passphrase.
echo "-- a PIN token: the PIN from standard input, right and wrong"
for pin_status in 1234:0 4321:2; do
  status=0
  (cd "$work" && printf '%s\n' "${pin_status%:*}" |
     zmemu --token -- cryptsetup open -v --test-passphrase --token-only "$luks/pin-img") ||
    status=$?
  echo "PIN ${pin_status%:*}: status $status"
  [ "$status" = "${pin_status#*:}" ] ||
    { echo "check-packages: PIN ${pin_status%:*}: cryptsetup's status $status" >&2; exit 1; }
done
# cryptsetup prompts only on a terminal, and drops what was typed before
# it turned echo off: the PIN goes in through a pseudo-terminal then.
echo "-- a PIN token on a terminal: \"Enter token PIN:\""
out=$(cd "$work" && /usr/bin/python3 -c 'import os, pty, sys, termios, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
out, sent, status = b"", False, None
while True:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
    if not sent and b"Enter token PIN:" in out:
        while status is None and termios.tcgetattr(fd)[3] & termios.ECHO:
            done, ended = os.waitpid(pid, os.WNOHANG)
            status = ended if done else None
            time.sleep(0.01)
        os.write(fd, sys.argv[1].encode() + b"\n")
        sent = True
print(out.decode(errors="replace").replace("\r", ""), end="")
status = os.waitpid(pid, 0)[1] if status is None else status
sys.exit(os.waitstatus_to_exitcode(status))' \
  1234 zmemu --token -- cryptsetup open -v --test-passphrase --token-only "$luks/pin-img") ||
  true
echo "$out"
[[ $out == "Enter token PIN: "*"Key slot 1 unlocked."* ]] ||
  { echo "check-packages: cryptsetup did not ask for the token's PIN and take it" >&2; exit 1; }
echo "-- zmcryptenroll (installed): a backup token enrolled, then it alone opens the image"
[ "$(command -v zmcryptenroll)" = /usr/sbin/zmcryptenroll ] ||
  { echo "check-packages: zmcryptenroll is not the installed one" >&2; exit 1; }
backup=(--token --serial=4096 --hmac-key2=0102030405)
(cd "$work" && zmemu "${backup[@]}" -- \
   zmcryptenroll --unlock-key-file="$luks/pw" --label=backup "$luks/img")
listed=$(zmcryptenroll --list "$luks/img")
echo "$listed"
grep -q 4096 <<<"$listed" || { echo "check-packages: the backup token is not listed" >&2; exit 1; }
(cd "$work" && zmemu "${backup[@]}" -- \
   cryptsetup open -v --test-passphrase --token-only "$luks/img")
(cd "$work" && zmemu "${backup[@]}" -- zmcryptenroll --test "$luks/img")

# The module where libpam loads modules named without a path, through a
# PAM application of Debian's (pamtester) under zmemu, with records that
# the installed zmloginenroll wrote for root in a folder of the check's.
echo "== pamtester with the installed PAM module under zmemu"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
module=$(dpkg -L libpam-zemro | grep '/security/pam_zemro\.so$')
echo "$module"
[ "$(realpath -e "/lib/$multiarch/security/pam_zemro.so")" = "$(realpath -e "$module")" ] ||
  { echo "check-packages: the PAM module is not in libpam's folder" >&2; exit 1; }
[ "$(command -v zmloginenroll)" = /usr/bin/zmloginenroll ] ||
  { echo "check-packages: zmloginenroll is not the installed one" >&2; exit 1; }
mkdir -m 0700 "$work/login"
records="$work/login/%u"
printf 'auth required pam_zemro.so file=%s cue\n' "$records" | $sudo tee "/etc/pam.d/$service" >/dev/null
(cd "$work" && zmemu --token -- zmloginenroll --file="$records" --label=main)
(cd "$work" && zmemu "${backup[@]}" -- zmloginenroll --file="$records" --label=backup)
zmloginenroll --list --file="$records"
for token in main backup; do
  echo "-- the $token token plugged in"
  words=(--token)
  [ "$token" = main ] || words=("${backup[@]}")
  (cd "$work" && zmemu "${words[@]}" -- pamtester -v "$service" root authenticate)
done
echo "-- no token plugged in (a device that is no token)"
status=0
(cd "$work" && zmemu --device=0001:0002 -- pamtester -v "$service" root authenticate) || status=$?
echo "status $status"
[ "$status" -ne 0 ] || { echo "check-packages: a login went through with no token" >&2; exit 1; }
