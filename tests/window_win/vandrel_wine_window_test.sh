#!/usr/bin/env bash
# Vandrel.exe under wine in a real X window (Xvfb), on the simulated bus, driven as a person
# would, in one run of the program (each start of wine costs seconds):
#   - the title comes from the version block, the list shows the demo controller, selected,
#     the remembered image path is in the edit box, and the window can be minimised but
#     neither maximised nor resized;
#   - Enter and Escape, pressed in the list box, the edit box and on a button, do nothing: the
#     window stays and no file dialog opens;
#   - "Update Firmware" detaches the controller; it comes back in DFU mode, the window hears
#     of it through WM_DEVICECHANGE, resumes the update by itself and sends the whole image:
#     the controller installs it byte for byte and the bar is full;
#   - clearing the edit box disables "Update Firmware"; a path typed anew is what closing the
#     window writes into the settings file: the program's name in lower case with ".ini", in
#     Windows' format ([GENERAL], FILENAME=, CR LF).
#
# Usage: vandrel_wine_window_test.sh VANDREL_EXE USBSIM_LIBUSB_DLL DIALOG_PROBE SCENARIO SCREENSHOT
set -euo pipefail
vandrel=$1 simdll=$2 probe=$3 scenario=$4 screenshot=$5

x_tools="xdotool import convert"
. "$(dirname "$0")/wine_window.sh"

# The program in a folder of its own with the simulated bus's libusb-1.0.dll beside it; the
# folder's name has capitals, which the settings file's name has not.
app="$work/Flash Tools"
mkdir -p "$app"
cp "$vandrel" "$app/Vandrel.exe"
cp "$simdll" "$app/libusb-1.0.dll"
head -c 65536 /dev/urandom >"$app/firmware.inc"
image=$("$wine" winepath -w "$app/firmware.inc" 2>/dev/null)
# As a previous run left it, but with bare LF, which Windows' own writing would not keep.
printf '[GENERAL]\nFILENAME=%s\n' "$image" >"$app/vandrel.ini"

line() { grep -E "$1" "$work/probe.txt"; }
window_alive() { probe && kill -0 "$app_pid" 2>/dev/null; }

(cd "$app" && USBSIM_SCENARIO="$scenario" exec "$wine" ./Vandrel.exe >"$work/vandrel.log" 2>&1) &
app_pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name "Heliomar FW Updater" | head -n1) || fail "no Vandrel window"
shown=$(xdotool getwindowname "$window")
[ "$shown" = "$title" ] || fail "the title is '$shown'"
wait_for 10 probe || fail "the probe does not find the window"
line '^entry 0 1 Tarnwell Controller 0x00A1$' >/dev/null || fail "the controller is not listed and selected"
[ "$(grep -c '^entry' "$work/probe.txt")" = 1 ] || fail "the list holds more than the controller"
awk '$1 == "control" && $2 == 1002' "$work/probe.txt" | grep -qF " $image" ||
  fail "the remembered path is not in the edit box"
enabled 1004 || fail "Update Firmware is not enabled"
# A minimise box, but neither a maximise box nor a sizing border.
style=$(awk '$1 == "window" { print $2 }' "$work/probe.txt")
(( (style & 0x20000) && !(style & 0x10000) && !(style & 0x40000) )) || fail "the window's style is $style"
echo "title '$shown'; the controller listed and selected; the remembered path shown"

# Enter and Escape where the focus can be: the list box, the edit box, a button (Tab).
click 1000
xdotool key Return Escape
click 1002
xdotool key Return Escape Tab Return
sleep 1
# Looked for before Escape, which would close a file dialog that Enter opened.
! xdotool search --onlyvisible --name '^Open$' >/dev/null 2>&1 || fail "Enter pressed a button: a file dialog opened"
xdotool key Escape
sleep 1
window_alive || fail "Enter or Escape closed the window"
grep -q $'\r' "$app/vandrel.ini" && fail "the settings file was written: the window was closed"
echo "Enter and Escape did nothing"

click 1004
wait_for 60 cmp -s "$app/vandrel-demo-received.bin" "$app/firmware.inc" || fail "the controller did not install the image"
wait_for 10 enabled 1003 || fail "Load Image stays disabled after the download"
read -r low high pos < <(awk '$1 == "progress" { print $2, $3, $4 }' "$work/probe.txt")
[ "$pos" = "$high" ] && [ "$high" -gt "$low" ] || fail "the bar is at $pos of $low..$high"
line '^entry 0 1 Tarnwell Controller DFU 0x00A1$' >/dev/null || fail "the controller is not listed in DFU mode after its return"
echo "resumed after the re-enumeration: the controller installed the image (65536 bytes), the bar is full ($pos of $high)"

# The window as the README shows it, taken from the root window at the window's place.
read -r left top right bottom < <(awk '$1 == "window" { print $4, $5, $6, $7 }' "$work/probe.txt")
xdotool mousemove 0 0
sleep 0.5
import -window root -crop "$((right - left))x$((bottom - top))+$left+$top" +repage "$screenshot"

# Clearing the edit box disables "Update Firmware"; the typed path is what the file keeps.
click 1002
xdotool key End shift+Home BackSpace
wait_for 5 disabled 1004 ||
  fail "Update Firmware stays enabled with an empty path"
xdotool type --delay 20 'next.inc'
wait_for 5 enabled 1004 || fail "Update Firmware stays disabled with a path"
probe "$title" close
wait_for 30 ended || fail "the window did not close"
app_pid=""
[ -f "$app/vandrel.ini" ] && ls "$app" | grep -qx vandrel.ini || fail "no vandrel.ini beside the program"
expected=$(printf '[GENERAL]\r\nFILENAME=next.inc\r\n')
[ "$(cat "$app/vandrel.ini")" = "$expected" ] || { od -c "$app/vandrel.ini" | head; fail "the settings file is not as Windows writes it"; }
echo "closing wrote [GENERAL] FILENAME=next.inc with CR LF into vandrel.ini; screenshot: $screenshot"
echo "1 passed, 0 failed"
