#!/usr/bin/env bash
# dfu-util, a DFU host nobody here wrote, run as a user runs it against scenario files on
# the simulated bus: dfu_util_test.sh DFU_UTIL USBSIM_LIB_DIR. Every run is bounded with
# timeout(1); a run that it ends counts as a failure (status 124). Prints one ok/FAIL line
# per check and fails when any check failed.
set -uo pipefail
dfu_util=$1
libdir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
check() { if eval "$2"; then ok "$1"; else fail "$1"; fi; }

# run SCENARIO ARGS...: dfu-util's output (progress bars' carriage returns made newlines) in
# $work/out, its exit status in $status.
run() {
  local scenario=$1; shift
  LD_LIBRARY_PATH=$libdir USBSIM_SCENARIO=$scenario timeout 30 "$dfu_util" "$@" >"$work/raw" 2>&1
  status=$?
  tr '\r' '\n' <"$work/raw" >"$work/out"
  if [ "$status" -eq 124 ]; then echo "dfu-util $* did not end within 30 s"; cat "$work/out"; fi
  if [ "$status" -gt 128 ]; then echo "dfu-util $* was killed by signal $((status - 128))"; cat "$work/out"; fi
}
has() { grep -qF -- "$1" "$work/out"; }

head -c 5000 /dev/urandom >"$work/image.bin"   # five blocks of 1024, the last one short
head -c 4096 /dev/urandom >"$work/held.bin"    # four whole blocks: the upload ends on an empty one

cat >"$work/devices.json" <<JSON
{"description": "a keyboard beside DFU devices in each mode, on ports that sort as text (10 before 2)",
 "reconnectDelayMs": 100,
 "devices": [
  {"kind": "dfu", "ports": [2], "serialNumber": "RT01", "runtimeInterfaceName": "DFU Runtime",
   "dfuInterfaceName": "Internal Flash", "imageFile": "$work/rt01.bin", "journalFile": "$work/rt01.log"},
  {"kind": "generic", "ports": [1], "idVendor": "0x046D", "idProduct": "0xC31C", "product": "USB Keyboard"},
  {"kind": "dfu", "mode": "dfu", "ports": [10], "serialNumber": "DF10", "dfuInterfaceName": "Internal Flash",
   "imageFile": "$work/df10.bin", "journalFile": "$work/df10.log"},
  {"kind": "dfu", "mode": "dfu", "bus": 2, "ports": [1, 3], "serialNumber": "TOL1", "manifestationTolerant": true,
   "imageFile": "$work/tol1.bin", "firmwareFile": "$work/held.bin"},
  {"kind": "dfu", "mode": "dfu", "ports": [4], "serialNumber": "ERR1", "errorAtBlock": 2},
  {"kind": "dfu", "mode": "dfu", "ports": [5], "serialNumber": "GONE",
   "requests": [{"bmRequestType": "0x21", "bRequest": 1, "wValue": 2, "answer": "gone"}]},
  {"kind": "dfu", "mode": "dfu", "ports": [6], "serialNumber": "NOUP", "canUpload": false,
   "firmwareFile": "$work/held.bin"},
  {"kind": "dfu", "ports": [7], "serialNumber": "NW01", "detachReenumerates": false,
   "imageFile": "$work/nw01.bin", "journalFile": "$work/nw01.log"}
 ]}
JSON
s=$work/devices.json

# dfu-util prints the reverse of libusb's list, so the sysfs order: text order of the paths
# (1-10 before 1-2), bus 1 before bus 2. On bus 2 the hub at 2-1 took address 2 before the
# device behind it; "UNKNOWN" is dfu-util's text for an unnamed interface.
echo "== dfu-util -l lists the DFU devices and nothing else"
run "$s" -l
grep '^Found' "$work/out" >"$work/found"
cat >"$work/expected" <<TEXT
Found DFU: [29ac:0011] ver=0100, devnum=4, cfg=1, intf=0, path="1-10", alt=0, name="Internal Flash", serial="DF10"
Found Runtime: [29ac:0010] ver=0100, devnum=2, cfg=1, intf=1, path="1-2", alt=0, name="DFU Runtime", serial="RT01"
Found DFU: [29ac:0011] ver=0100, devnum=5, cfg=1, intf=0, path="1-4", alt=0, name="UNKNOWN", serial="ERR1"
Found DFU: [29ac:0011] ver=0100, devnum=6, cfg=1, intf=0, path="1-5", alt=0, name="UNKNOWN", serial="GONE"
Found DFU: [29ac:0011] ver=0100, devnum=7, cfg=1, intf=0, path="1-6", alt=0, name="UNKNOWN", serial="NOUP"
Found Runtime: [29ac:0010] ver=0100, devnum=8, cfg=1, intf=1, path="1-7", alt=0, name="UNKNOWN", serial="NW01"
Found DFU: [29ac:0011] ver=0100, devnum=3, cfg=1, intf=0, path="2-1.3", alt=0, name="UNKNOWN", serial="TOL1"
TEXT
check "exit status 0" '[ "$status" -eq 0 ]'
check "the seven DFU devices with path, serial number, alternate setting and its name" 'diff -u "$work/expected" "$work/found"'

echo "== dfu-util -D into a DFU-mode device that waits for a reset after manifesting"
run "$s" -S DF10 -D "$work/image.bin"
# The file has no DFU suffix: dfu-util warns and sends it whole.
check "dfu-util warns of the missing suffix" 'has "Invalid DFU suffix signature"'
check "the device installed the file byte for byte" 'cmp -s "$work/image.bin" "$work/df10.bin"'
check "five blocks, the end of the image, its manifestation" \
  '[ "$(grep -c "^DNLOAD [0-4] " "$work/df10.log")" -eq 5 ] && grep -q "^DNLOAD 5 0 -> ack" "$work/df10.log" && grep -q "^MANIFEST 5000$" "$work/df10.log"'
check "dfu-util resets the device out of dfuMANIFEST-WAIT-RESET" 'has "Resetting USB to switch back to runtime mode" && has "Done!"'
# libusb_reset_device gives LIBUSB_ERROR_NOT_FOUND for a device that re-enumerates (it now
# runs its new firmware), and dfu-util 0.11 ends with EX_IOERR for it without a message.
check "dfu-util's exit status after that reset is 74" '[ "$status" -eq 74 ]'

echo "== dfu-util -D into a manifestation-tolerant device"
run "$s" -S TOL1 -D "$work/image.bin"
check "exit status 0" '[ "$status" -eq 0 ]'
check "installed byte for byte" 'cmp -s "$work/image.bin" "$work/tol1.bin"'
check "back in dfuIDLE after manifesting" 'has "DFU state(2) = dfuIDLE" && has "Done!"'

echo "== dfu-util -e detaches a device that runs its application"
run "$s" -S RT01 -e
check "exit status 0" '[ "$status" -eq 0 ]'
check "one DETACH, after the state request" \
  '[ "$(grep -c "^DETACH " "$work/rt01.log")" -eq 1 ] && grep -q "^GETSTATUS 0 6 -> data reported appIDLE" "$work/rt01.log"'

echo "== dfu-util -D to the same device: it detaches, returns in DFU mode on path 1-2 and is written"
rm -f "$work/rt01.log"
run "$s" -p 1-2 -D "$work/image.bin"
check "the device came back in DFU mode and installed the file" 'cmp -s "$work/image.bin" "$work/rt01.bin"'
check "the DFU-mode requests came after the detach" \
  '[ "$(head -n 2 "$work/rt01.log" | cut -d" " -f1 | tr "\n" " ")" = "GETSTATUS DETACH " ] && grep -q "^MANIFEST 5000$" "$work/rt01.log"'

echo "== a device that does not detach by itself: dfu-util resets it into DFU mode and writes it"
run "$s" -S NW01 -D "$work/image.bin"
check "dfu-util resets it after the detach" 'has "Resetting USB..."'
check "it came back in DFU mode and installed the file" 'cmp -s "$work/image.bin" "$work/nw01.bin"'
check "detach in appIDLE, the host's reset, then the DFU-mode requests" \
  '[ "$(head -n 4 "$work/nw01.log" | awk "{print \$1, \$NF}" | tr "\n" "|")" = "GETSTATUS appIDLE|DETACH appDETACH|RESET appDETACH|GETSTATUS dfuIDLE|" ]'

echo "== dfu-util -U reads back what a device holds"
run "$s" -S TOL1 -U "$work/up.bin"
check "exit status 0" '[ "$status" -eq 0 ]'
check "the held image byte for byte" 'cmp -s "$work/held.bin" "$work/up.bin"'

echo "== dfu-util -U of a device that cannot upload"
run "$s" -S NOUP -U "$work/noup.bin"
check "dfu-util fails with its own message and status 74" '[ "$status" -eq 74 ] && has "Error during upload (LIBUSB_ERROR_PIPE)"'

echo "== a device that reports an error status during the download"
run "$s" -S ERR1 -D "$work/image.bin"
check "dfu-util names the status and exits 74" '[ "$status" -eq 74 ] && has "dfuERROR, status(3) = Device is unable to write memory"'

echo "== a device that leaves in the middle of the download"
run "$s" -S GONE -D "$work/image.bin"
check "dfu-util fails with its own message and status 74, neither hung nor crashed" \
  '[ "$status" -eq 74 ] && has "LIBUSB_ERROR_NO_DEVICE"'

# A full-speed bus whose devices come and go: one arrives after dfu-util has started waiting
# for it, one leaves after its third block, one leaves at a time in the middle of a download.
head -c 65536 /dev/urandom >"$work/64k.bin"
head -c 1048576 /dev/urandom >"$work/1m.bin"
cat >"$work/timed.json" <<JSON
{"wireTime": "full-speed",
 "devices": [
  {"kind": "dfu", "mode": "dfu", "ports": [1], "serialNumber": "LATE", "manifestationTolerant": true,
   "arriveAtMs": 700, "imageFile": "$work/late.bin"},
  {"kind": "dfu", "mode": "dfu", "ports": [2], "serialNumber": "CUT3", "imageFile": "$work/cut3.bin",
   "journalFile": "$work/cut3.log", "leaveAfter": {"bmRequestType": "0x21", "bRequest": 1, "count": 3}},
  {"kind": "dfu", "mode": "dfu", "ports": [3], "serialNumber": "AWAY", "imageFile": "$work/away.bin",
   "journalFile": "$work/away.log", "leaveAtMs": 1500}
 ]}
JSON
t=$work/timed.json

echo "== dfu-util -w waits for a device that arrives later, and writes it at full speed"
started=$(date +%s%N)
run "$t" -w -S LATE -D "$work/64k.bin"
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
check "exit status 0" '[ "$status" -eq 0 ]'
check "installed byte for byte" 'cmp -s "$work/64k.bin" "$work/late.bin"'
# 64 blocks of 1024 bytes, each a DNLOAD (1 ms + 0.68 ms) and a GETSTATUS (1 ms), after 700 ms.
check "it took the arrival time and the modelled wire time at least ($elapsed_ms ms)" '[ "$elapsed_ms" -ge 870 ]'

echo "== a device that leaves after its third block"
run "$t" -S CUT3 -D "$work/image.bin"
check "dfu-util fails with LIBUSB_ERROR_NO_DEVICE and status 74" '[ "$status" -eq 74 ] && has "LIBUSB_ERROR_NO_DEVICE"'
check "the third block was answered, nothing after it" \
  '[ "$(grep -c "^DNLOAD" "$work/cut3.log")" -eq 3 ] && [ "$(tail -n 1 "$work/cut3.log" | cut -d" " -f1,2)" = "DNLOAD 2" ]'
check "no image installed, no part of one left" '[ ! -e "$work/cut3.bin" ] && ! ls "$work" | grep -q "^cut3.bin.partial"'

echo "== a device that leaves at a time, in the middle of a download"
run "$t" -S AWAY -D "$work/1m.bin"
check "dfu-util fails with status 74" '[ "$status" -eq 74 ]'
check "some blocks went in, not all" \
  'n=$(grep -c "^DNLOAD" "$work/away.log"); [ "$n" -gt 0 ] && [ "$n" -lt 1024 ]'
check "no image installed, no part of one left" '[ ! -e "$work/away.bin" ] && ! ls "$work" | grep -q "^away.bin.partial"'

echo "$failures failed"
[ "$failures" -eq 0 ]
