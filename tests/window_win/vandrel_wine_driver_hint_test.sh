#!/usr/bin/env bash
# Vandrel.exe under wine in a real X window (Xvfb), run as a debugger runs it, with a DFU
# device that has no WinUSB driver bound (libusb: NOT_SUPPORTED), the state of every device
# on Windows until the user binds the driver: the list stays empty and no box is shown, as
# for a device that cannot be opened, and the debugger output names the device and the
# remedy, where a Windows developer looks (a program with a window has no standard error).
#
# Usage: vandrel_wine_driver_hint_test.sh VANDREL_EXE USBSIM_LIBUSB_DLL DIALOG_PROBE DEBUG_CAPTURE
set -euo pipefail
vandrel=$1 simdll=$2 probe=$3 capture=$4

x_tools="xdotool"
. "$(dirname "$0")/wine_window.sh"

app="$work/app"
mkdir -p "$app"
cp "$vandrel" "$app/Vandrel.exe"
cp "$simdll" "$app/libusb-1.0.dll"
cat >"$work/scenario.json" <<'JSON'
{"devices": [{"kind": "dfu", "mode": "dfu", "bus": 1, "ports": [3], "manufacturer": "Tarnwell",
              "product": "Controller", "serialNumber": "00A1",
              "faults": {"open": "LIBUSB_ERROR_NOT_SUPPORTED"}}]}
JSON

(cd "$app" && USBSIM_SCENARIO="$work/scenario.json" exec "$wine" "$capture" "Z:${work//\//\\}\\debug.txt" \
  "Z:${app//\//\\}\\Vandrel.exe" >"$work/vandrel.log" 2>&1) &
app_pid=$!
timeout 60 xdotool search --sync --onlyvisible --name "^$title\$" >/dev/null || fail "no Vandrel window"
wait_for 10 probe || fail "the probe does not find the window"
! grep -q '^entry' "$work/probe.txt" || fail "the list shows a device that cannot be opened"
! xdotool search --onlyvisible --name '^ERROR$' >/dev/null 2>&1 || fail "an error box is shown"
probe "$title" close
wait_for 30 ended || fail "the window did not close"
app_pid=""
hint="vandrel: USB device 29ac:0011 on bus 1, port 3 (1-3) has no WinUSB driver bound; bind the WinUSB driver to it (README-WINDOWS.txt says how)"
grep -qxF "$hint" "$work/debug.txt" || fail "the debugger output does not name the device and the remedy"
! grep -q 'WinUSB' "$work/vandrel.log" || fail "the hint went to standard error as well"
echo "the list stays empty, no box; the debugger output says: $hint"
echo "1 passed, 0 failed"
