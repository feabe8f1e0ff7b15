#!/usr/bin/env bash
# The shipped vandrel in a real X window (Xvfb), on the simulated bus with the demo scenario,
# driven as a person would: it clicks "Update Firmware" and waits until the device, detached
# and back in DFU mode, holds the image. Saves a screenshot of the finished update.
#
# Usage: vandrel_window_test.sh VANDREL USBSIM_LIB_DIR SCENARIO SCREENSHOT
set -euo pipefail
vandrel=$1 simlib=$2 scenario=$3 screenshot=$4

for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup-deps.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
xvfb_pid="" app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display number that Xvfb picks itself, so parallel runs never collide.
exec 3<> "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"

# The program's own folder holds its settings file: a copy of the program in a folder of
# its own remembers the image to use, as if the user had chosen it last time.
head -c 70000 /dev/urandom >"$work/firmware.inc"
cp "$vandrel" "$work/vandrel"
printf '[GENERAL]\r\nFILENAME=%s\r\n' "$work/firmware.inc" >"$work/vandrel.ini"

cd "$work"
LD_LIBRARY_PATH="$simlib" USBSIM_SCENARIO="$scenario" ./vandrel >"$work/vandrel.log" 2>&1 &
app_pid=$!

window=$(timeout 20 xdotool search --sync --onlyvisible --name "Heliomar FW Updater" | head -n1) || {
  echo "FAIL: no Vandrel window"; cat "$work/vandrel.log"; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$window")"
# "Update Firmware" sits at 282,91 (71 x 14) of the 360 x 113 dialog units.
x=$(( (282 * 2 + 71) * WIDTH / (2 * 360) ))
y=$(( (91 * 2 + 14) * HEIGHT / (2 * 113) ))
xdotool mousemove --window "$window" "$x" "$y" click 1

received="$work/vandrel-demo-received.bin"
for _ in $(seq 200); do
  if [ -f "$received" ] && cmp -s "$received" "$work/firmware.inc"; then break; fi
  sleep 0.1
done
sleep 0.3 # let the window paint the finished bar
import -window root "$screenshot"

if ! cmp -s "$received" "$work/firmware.inc"; then
  echo "FAIL: the device does not hold the image"
  ls -l "$work"; cat "$work/vandrel.log"
  exit 1
fi
kill -0 "$app_pid" || { echo "FAIL: vandrel ended"; cat "$work/vandrel.log"; exit 1; }
echo "the device holds the image (70000 bytes); screenshot: $screenshot"
echo "1 passed, 0 failed"
