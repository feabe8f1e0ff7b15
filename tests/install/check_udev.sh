#!/bin/bash
# The installed udev rules, run by udevadm against simulated USB devices: Debian 12's udev
# (252) has no "udevadm verify", so "udevadm test" is run in a private mount namespace with
# a made-up sysfs tree bound over /sys and only these rules loaded. It reports every rule
# line it cannot parse while loading the file, and its result shows the tags the rules set.
. "$(dirname "$0")/common.sh"
rules=$(staged "$UDEV_RULES_DIR")/70-tarnwell.rules

# Access is granted by tagging only: no modes, groups or owners of the rules' own.
grep -nE '^[^#]*\b(MODE|GROUP|OWNER)[[:space:]]*[:+]?=' "$rules" && fail "the rules set modes, groups or owners"
grep -q 'TAG+="uaccess"' "$rules" || fail "the rules tag nothing with uaccess"

command -v udevadm >/dev/null || skip "udevadm is not installed (Debian package udev)"
[ "$(id -u)" -eq 0 ] || skip "udevadm test on a made-up sysfs needs root for a mount namespace"
unshare -m true 2>/dev/null || skip "no mount namespace can be made here"

sys=$(mktemp -d)
trap 'rm -rf "$sys"' EXIT
mkdir -p "$sys/bus/usb" "$sys/devices/platform/hcd/usb1"

# bytes HEX...: the bytes written as they are.
bytes() { printf "$(printf '\\x%s' "$@")"; }
# add_device NAME VID PID INTERFACE...: a USB device with one configuration whose
# interfaces have the given class, subclass and protocol (six hex digits each). Every
# interface is followed by a DFU functional descriptor, as the bytes after an interface
# are what udev skips over.
add_device() {
  local name=$1 vid=$2 pid=$3; shift 3
  local dev=$sys/devices/platform/hcd/usb1/$name
  mkdir -p "$dev"
  ln -s ../../../../bus/usb "$dev/subsystem"
  printf 'DEVTYPE=usb_device\nDRIVER=usb\n' >"$dev/uevent"
  echo "$vid" >"$dev/idVendor"; echo "$pid" >"$dev/idProduct"; echo 0100 >"$dev/bcdDevice"
  local total=$((9 + 18 * $#)) n=0
  {
    bytes 12 01 00 02 00 00 00 40 "${vid:2:2}" "${vid:0:2}" "${pid:2:2}" "${pid:0:2}" 00 01 00 00 00 01
    bytes 09 02 "$(printf %02x "$total")" 00 "$(printf %02x $#)" 01 00 80 32
    for i in "$@"; do
      bytes 09 04 "$(printf %02x $n)" 00 00 "${i:0:2}" "${i:2:2}" "${i:4:2}" 00
      bytes 09 21 0b ff 00 00 04 10 01
      n=$((n + 1))
    done
  } >"$dev/descriptors"
}

# name         vendor product interfaces       tagged?
cases=(
  "tarnwell     29ac 0001  ff0000             yes"
  "dfu-runtime  1234 5678  030101,fe0101      yes"
  "dfu-mode     1234 5679  fe0102             yes"
  "other-29ac   29ac 0002  ff0000             no"
  "irda-bridge  1234 567a  fe0200             no"
  "storage      1234 567b  080650             no"
)
for c in "${cases[@]}"; do
  read -r name vid pid ifs _ <<<"$c"
  # shellcheck disable=SC2086  # one argument per interface
  add_device "$name" "$vid" "$pid" ${ifs//,/ }
done

# Inside the namespace: the made-up tree is /sys, udev's run-time folder is a scratch
# tmpfs holding the rules under test, and the system's rules folders are emptied. sd-device
# otherwise refuses a /sys that is not sysfs.
out=$(unshare -m --propagation private bash -c '
  set -e
  mount --bind "$1" /sys
  [ -d /run/udev ] || mkdir /run/udev
  mount -t tmpfs tmpfs /run/udev
  mkdir /run/udev/rules.d
  cp "$2" /run/udev/rules.d/
  for d in /etc/udev/rules.d /usr/local/lib/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d; do
    [ -d "$d" ] && mount -t tmpfs tmpfs "$d"
  done
  shift 2
  for name in "$@"; do
    echo "@@ device $name"
    SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test --action=add "/sys/devices/platform/hcd/usb1/$name" 2>&1 ||
      echo "udevadm test failed with status $?"
  done' sh "$sys" "$rules" $(for c in "${cases[@]}"; do echo "${c%% *}"; done) 2>&1)
status=$?
[ "$status" -eq 0 ] || { echo "$out"; skip "the made-up sysfs could not be mounted"; }
grep '^udevadm test failed' <<<"$out" && fail "udevadm test failed"

# Messages about the file that are not tied to a device come from loading it: parse errors.
parse_errors=$(grep -E "70-tarnwell\.rules:[0-9]+" <<<"$out" | grep -vE '^[^ :]+: ' | sort -u)
[ -z "$parse_errors" ] || fail "udevadm does not accept the rules: $parse_errors"

for c in "${cases[@]}"; do
  read -r name _ _ _ tagged <<<"$c"
  result=$(sed -n "/^@@ device $name\$/,/^@@ device /p" <<<"$out")
  if grep -q '^TAGS=.*:uaccess:' <<<"$result"; then got=yes; else got=no; fi
  if [ "$got" != "$tagged" ]; then
    echo "$result"
    fail "$name: uaccess tag $got, expected $tagged"
  fi
done
finish
