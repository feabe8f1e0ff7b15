#!/usr/bin/env bash
# The shipped vandrel in a real X window (Xvfb), on the simulated bus, driven as a person
# would: it clicks "Update Firmware" and judges the update by what the simulated device
# installed, by the journal of the DFU requests the device answered, and by the progress bar
# on the screen.
#
# Usage: vandrel_window_test.sh CASE VANDREL USBSIM_LIB_DIR SCENARIO SCREENSHOT [MODEL]
#
# MODEL changes the scenario's DFU devices: "strict" installs an image on the status request
# after its end, as DFU 1.1 orders it, "strict-wait-reset" then waits for a USB reset rather
# than going back to dfuIDLE, and "install-fails" fails to install it (dfuERROR); without
# MODEL the devices are as the scenario has them.
#
#   update        a device in its application is detached, comes back in DFU mode and takes
#                 a 64 KiB image (64 whole blocks): the bar is full exactly when the device
#                 installed the image byte for byte
#   cut-image     the image file is cut to 3000 bytes during the download: the device is
#                 never told that the image is complete, installs nothing, and the bar stops
#                 where it was
#   empty-image   an empty image file: the error box "Input file open failed" comes, and the
#                 device is sent nothing at all
#   other-device  a device of another maker, in DFU mode behind another hub, shares the
#                 detached device's port number: only the detached device takes the image
#
# The scenario's devices write the image they installed (installed.bin; the demo scenario's
# vandrel-demo-received.bin) and the journal of their DFU requests (journal.txt) into the
# folder vandrel is started from (see usbsim/README.md).
set -euo pipefail
case_name=$1 vandrel=$2 simlib=$3 scenario=$4 screenshot=$5 model=${6:-}

x_tools="xdotool import convert"
. "$(dirname "$0")/x_session.sh"

fail() {
  echo "FAIL: $*"
  for f in journal.txt other-journal.txt; do
    [ -f "$work/$f" ] && { echo "--- $f"; tail -n 40 "$work/$f"; }
  done
  echo "--- vandrel's output"; cat "$work/vandrel.log"
  exit 1
}

# Waits until a file has not grown for a second: the device has been sent nothing more.
wait_quiet() {
  local file=$1 size=-1 now
  for _ in $(seq 200); do
    now=$(stat -c %s "$file" 2>/dev/null || echo 0)
    [ "$now" = "$size" ] && return 0
    size=$now
    sleep 1
  done
  return 1
}

journal_has() { grep -Eq "$1" "$work/journal.txt" 2>/dev/null; }

# Starts vandrel with the image chosen, as if the user had chosen it last time: a copy of the
# program in a folder of its own keeps its settings file there.
start_vandrel() {
  cp "$vandrel" "$work/vandrel"
  printf '[GENERAL]\r\nFILENAME=%s\r\n' "$1" >"$work/vandrel.ini"
  (cd "$work" && LD_LIBRARY_PATH="$simlib" USBSIM_SCENARIO="$scenario" exec ./vandrel >"$work/vandrel.log" 2>&1) &
  app_pid=$!
  window=$(timeout 20 xdotool search --sync --onlyvisible --name "Heliomar FW Updater" | head -n1) ||
    fail "no Vandrel window"
  eval "$(xdotool getwindowgeometry --shell "$window")"
}

# The centre of a dialog-unit rectangle (the template's 360 x 113 units) in window pixels.
click_dialog_units() {
  local x=$(( ($1 * 2 + $3) * WIDTH / (2 * 360) )) y=$(( ($2 * 2 + $4) * HEIGHT / (2 * 113) ))
  xdotool mousemove --window "$window" "$x" "$y" click 1
}
click_update_firmware() { click_dialog_units 282 91 71 14; }

# The progress bar spans 7,90 to 277,106 in dialog units: a one-pixel frame, a one-pixel
# margin, then blocks from the left with gaps of two pixels, the last block cut at the edge.
# It is full when its far end shows the colour of its near end, which every acknowledged
# block fills: one of the last three pixel columns inside the frame lies in the last block.
bar_pixel() {
  convert "$work/window.png" -format "%[pixel:p{$1,$(( 98 * HEIGHT / 113 ))}]" info:
}
take_bar() {
  sleep 0.3 # let the window paint what it last set
  import -window "$window" "$work/window.png"
  local inside_end=$(( 277 * WIDTH / 360 - 2 )) x
  near=$(bar_pixel $(( 10 * WIDTH / 360 ))) far=""
  for x in $(( inside_end - 3 )) $(( inside_end - 2 )) $(( inside_end - 1 )); do far="$far $(bar_pixel "$x")"; done
  echo "progress bar: near end $near, far end$far"
}
bar_full() { [[ " $far " == *" $near "* ]]; }

if [ -n "$model" ]; then
  python3 - "$scenario" "$work/scenario.json" "$model" <<'PY'
import json, sys
source, target, model = sys.argv[1:]
keys = {"strict": {"manifestOnEnd": False},
        "strict-wait-reset": {"manifestOnEnd": False, "manifestationTolerant": False},
        "install-fails": {"failManifest": True}}[model]
scenario = json.load(open(source))
for device in scenario["devices"]:
    if device.get("kind") == "dfu":
        device.update(keys)
json.dump(scenario, open(target, "w"))
PY
  scenario=$work/scenario.json
fi

cd "$work"
case $case_name in
update)
  head -c 65536 /dev/urandom >"$work/firmware.inc"
  start_vandrel "$work/firmware.inc"
  click_update_firmware
  if [ "$model" = install-fails ]; then
    wait_for 20 grep -q 'GETSTATUS .* reported dfuERROR' "$work/journal.txt" 2>/dev/null ||
      fail "the device did not fail to install the image"
    wait_quiet "$work/journal.txt"
    take_bar
    [ ! -e "$work/vandrel-demo-received.bin" ] || fail "the device installed the image"
    ! bar_full || fail "the bar is full though the device did not install the image"
    echo "the device failed to install the image, and the bar is not full"
  else
    wait_for 20 cmp -s "$work/vandrel-demo-received.bin" "$work/firmware.inc" ||
      fail "the device did not install the image"
    wait_quiet "$work/journal.txt"
    take_bar
    import -window root "$screenshot"
    bar_full || fail "the bar is not full after the device installed the image"
    echo "the device installed the image (65536 bytes) and the bar is full; screenshot: $screenshot"
  fi
  ;;
cut-image)
  head -c 20480 /dev/urandom >"$work/firmware.inc"
  start_vandrel "$work/firmware.inc"
  click_update_firmware
  wait_for 20 journal_has '^DNLOAD 2 1024 ' || fail "the download did not start"
  truncate -s 3000 "$work/firmware.inc"
  wait_quiet "$work/journal.txt" || fail "the device is still being sent requests"
  take_bar
  ! journal_has '^DNLOAD [0-9]+ 0 ' || fail "the cut image was ended with a zero-length DFU_DNLOAD"
  ! journal_has '^MANIFEST' && [ ! -e "$work/installed.bin" ] || fail "the device installed a cut image"
  journal_has ' reported dfuDNLOAD-IDLE dfuDNLOAD-IDLE$' || fail "no block was taken"
  ! bar_full || fail "the bar is full after a failed download"
  echo "the cut image was not ended, the device installed nothing, the bar stopped short"
  ;;
empty-image)
  : >"$work/firmware.inc"
  start_vandrel "$work/firmware.inc"
  click_update_firmware
  box=$(timeout 20 xdotool search --sync --onlyvisible --name '^ERROR$' | head -n1) || fail "no error box"
  import -window "$box" "$work/box.png"
  xdotool windowfocus --sync "$box" key Return
  wait_for 20 eval '! xdotool search --onlyvisible --name "^ERROR$" >/dev/null' || fail "the error box stayed"
  [ ! -s "$work/journal.txt" ] || fail "a request reached the device: $(head -n3 "$work/journal.txt")"
  echo "the error box came, and nothing reached the device"
  ;;
other-device)
  head -c 20000 /dev/urandom >"$work/firmware.inc"
  start_vandrel "$work/firmware.inc"
  # The list has the focus and its first entry selected: Down selects the Tarnwell controller.
  xdotool windowfocus --sync "$window" key Down
  click_update_firmware
  wait_for 20 cmp -s "$work/installed.bin" "$work/firmware.inc" || fail "the detached device did not install the image"
  wait_quiet "$work/journal.txt"
  ! grep -q '^DNLOAD' "$work/other-journal.txt" 2>/dev/null || fail "the device of the other maker was sent the image"
  [ ! -e "$work/other-installed.bin" ] || fail "the device of the other maker installed the image"
  echo "only the detached device, back at 1-1.3, took the image"
  ;;
*)
  echo "unknown case $case_name"; exit 2 ;;
esac
kill -0 "$app_pid" || fail "vandrel ended"
echo "1 passed, 0 failed"
