#!/usr/bin/env bash
# Instructions per block of the image download, counted by callgrind, which the load of a
# shared machine does not move as it moves seconds. 1 MiB in 1024-byte blocks, each figure
# inclusive of everything the function named calls:
# - in process (vandrel_bench --instructions, offscreen platform, no wire time): the download
#   with the dialog shown against the bare DNLOAD+GETSTATUS loop on the same simulated device;
# - end to end: the shipped vandrel in Xvfb, clicked as a person would, against the bare loop
#   of sim_download_client, both through the simulated bus library on a full-speed wire:
#   vandrel's download (download_image) against the control transfers it made, and the bare loop's
#   control transfers.
# What the download adds per block is what the window adds to each block's wire time. A
# benchmark, not a test; a few minutes.
#
# Usage: bench/instructions_bench.sh [BUILD_DIR]   (default: build; needs vandrel_bench, vandrel,
#        sim_download_client and usbsim_libusb built, valgrind, Xvfb and xdotool)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bench=$build/bin/vandrel_bench vandrel=$build/bin/vandrel bare=$build/bin/sim_download_client
simlib=$build/usbsim-lib
[ -x "$bench" ] && [ -x "$vandrel" ] && [ -x "$bare" ] && [ -e "$simlib/libusb-1.0.so.0" ] ||
  { echo "build vandrel_bench, vandrel, sim_download_client and usbsim_libusb in $build first"; exit 1; }
x_tools="xdotool valgrind callgrind_annotate"
. "$(dirname "$0")/../tests/window/x_session.sh"

blocks=1024
# The inclusive count of the first function whose line contains $2, in callgrind output $1.
inclusive() {
  [ -s "$1.txt" ] || callgrind_annotate --inclusive=yes --threshold=100 "$1" >"$1.txt"
  awk -v name="$2" 'index($0, name) && $1 ~ /^[0-9,]+$/ { gsub(",", "", $1); print $1; exit }' "$1.txt"
}
per_block() { awk -v n="$1" -v b="$blocks" 'BEGIN { printf "%10.0f", n / b }'; }

QT_QPA_PLATFORM=offscreen valgrind --tool=callgrind --callgrind-out-file="$work/in-process.out" \
  "$bench" --instructions >/dev/null 2>"$work/valgrind.log" || { cat "$work/valgrind.log"; exit 1; }
loop=$(inclusive "$work/in-process.out" "bareLoop(") shown=$(inclusive "$work/in-process.out" "downloadThroughDialog(")
echo "in process, no wire time, offscreen (instructions per block):"
echo "  bare DNLOAD+GETSTATUS loop     $(per_block "$loop")"
echo "  download, dialog shown         $(per_block "$shown")"
echo "  added by the download          $(per_block $(( shown - loop )))"

head -c $(( blocks * 1024 )) /dev/urandom >"$work/image.bin"
cat >"$work/scenario.json" <<JSON
{"wireTime": "full-speed",
 "devices": [{"kind": "dfu", "mode": "dfu", "ports": [3], "transferSize": 1024, "manifestOnEnd": true,
              "manifestationTolerant": true, "imageFile": "installed.bin", "journalFile": "journal.txt"}]}
JSON
wait_installed() {
  for _ in $(seq 1200); do
    [ -e "$work/installed.bin" ] && return 0
    sleep 0.1
  done
  echo "$1: the device never installed the image" >&2
  exit 1
}

cp "$vandrel" "$work/vandrel"
printf '[GENERAL]\r\nFILENAME=%s\r\n' "$work/image.bin" >"$work/vandrel.ini"
(cd "$work" && LD_LIBRARY_PATH="$simlib" USBSIM_SCENARIO="$work/scenario.json" \
  exec valgrind --tool=callgrind --callgrind-out-file="$work/vandrel.out" ./vandrel >"$work/vandrel.log" 2>&1) &
app_pid=$!
window=$(timeout 120 xdotool search --sync --onlyvisible --name "Heliomar FW Updater" | head -n1)
eval "$(xdotool getwindowgeometry --shell "$window")"
sleep 2 # let it list the device
# "Update Firmware": the centre of its rectangle 282,91 71x14 of the 360 x 113 dialog units.
xdotool mousemove --window "$window" $(( (282 * 2 + 71) * WIDTH / 720 )) $(( (91 * 2 + 14) * HEIGHT / 226 )) click 1
wait_installed vandrel
cmp -s "$work/image.bin" "$work/installed.bin" || { echo "vandrel: the device installed another image" >&2; exit 1; }
sleep 1
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid="" # callgrind writes its counts at the signal
rm -f "$work/installed.bin" "$work/journal.txt"
download=$(inclusive "$work/vandrel.out" "download_image(")
vandrel_requests=$(inclusive "$work/vandrel.out" "libusb_control_transfer")

# sim_download_client expects dfuMANIFEST after the end, this device says dfuIDLE: its exit
# status is no verdict here, the installed image is.
(cd "$work" && LD_LIBRARY_PATH="$simlib" USBSIM_SCENARIO="$work/scenario.json" \
  valgrind --tool=callgrind --callgrind-out-file="$work/bare.out" "$bare" $(( blocks * 1024 )) 1024 \
  >"$work/bare.log" 2>&1) || true
wait_installed "bare loop"
bare_requests=$(inclusive "$work/bare.out" "libusb_control_transfer")
[ -n "$download" ] && [ -n "$vandrel_requests" ] && [ -n "$bare_requests" ] ||
  { echo "callgrind counted none of the functions"; exit 1; }
echo "end to end, full-speed wire, vandrel in Xvfb (instructions per block):"
echo "  bare loop's control transfers  $(per_block "$bare_requests")"
echo "  vandrel's control transfers    $(per_block "$vandrel_requests")"
echo "  vandrel's download_image       $(per_block "$download")"
echo "  added by vandrel's download    $(per_block $(( download - vandrel_requests )))"
