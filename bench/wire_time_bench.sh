#!/usr/bin/env bash
# The shipped vandrel against Debian's dfu-util on the same simulated full-speed device: each
# writes the same 1 MiB image (1024-byte blocks) into a DFU-mode device that models 1 ms plus
# the bytes at 12 Mbit/s for each control transfer. Prints each one's best time of the rounds
# and the ratio vandrel / dfu-util.
#
# Vandrel is driven as a person would (Xvfb and xdotool, as tests/window does): its time runs
# from the click on "Update Firmware" to the device's journal showing MANIFEST. dfu-util's runs
# from its start to the same line. Each round also shows when the first DFU request reached the
# device, to tell the time before the image from the time spent on it. A benchmark, not a
# test; about a minute.
#
# Usage: bench/wire_time_bench.sh [BUILD_DIR [ROUNDS]]   (default: build 3)
set -euo pipefail
build=$(cd "${1:-build}" && pwd) rounds=${2:-3}
vandrel=$build/bin/vandrel simlib=$build/usbsim-lib
[ -x "$vandrel" ] && [ -e "$simlib/libusb-1.0.so.0" ] ||
  { echo "build vandrel and usbsim_libusb in $build first"; exit 1; }
x_tools="xdotool dfu-util"
. "$(dirname "$0")/../tests/window/x_session.sh"

head -c 1048576 /dev/urandom >"$work/image.bin"
# The same device for both: Vandrel asks for no status after the end of the image, so the
# device installs it on the end-of-image request; it then goes back to dfuIDLE, as dfu-util
# expects of a manifestation-tolerant one.
cat >"$work/scenario.json" <<JSON
{"wireTime": "full-speed",
 "devices": [{"kind": "dfu", "mode": "dfu", "ports": [3], "transferSize": 1024, "manifestOnEnd": true,
              "manifestationTolerant": true, "imageFile": "installed.bin", "journalFile": "journal.txt"}]}
JSON

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Waits (at most 20 s) for the device's first DFU request; prints the time then.
first_request_at() {
  for _ in $(seq 2000); do
    [ -s "$work/journal.txt" ] && { now_ms; return 0; }
    sleep 0.01
  done
  echo "the device was sent no request" >&2
  exit 1
}
# Waits (at most 120 s) for the journal to show MANIFEST; prints the time then.
manifested_at() {
  for _ in $(seq 12000); do
    grep -q '^MANIFEST' "$work/journal.txt" 2>/dev/null && { now_ms; return 0; }
    sleep 0.01
  done
  echo "the device never installed the image" >&2
  exit 1
}
check_installed() {
  cmp -s "$work/image.bin" "$work/installed.bin" || { echo "$1: the device did not install the image" >&2; exit 1; }
  rm -f "$work/installed.bin" "$work/journal.txt"
}

# A copy of the program beside its settings file, which remembers the image.
cp "$vandrel" "$work/vandrel"
printf '[GENERAL]\r\nFILENAME=%s\r\n' "$work/image.bin" >"$work/vandrel.ini"
vandrel_round() {
  (cd "$work" && LD_LIBRARY_PATH="$simlib" USBSIM_SCENARIO="$work/scenario.json" exec ./vandrel >"$work/vandrel.log" 2>&1) &
  app_pid=$!
  local window
  window=$(timeout 20 xdotool search --sync --onlyvisible --name "Heliomar FW Updater" | head -n1)
  eval "$(xdotool getwindowgeometry --shell "$window")"
  sleep 0.5 # let it list the device
  # "Update Firmware": the centre of its rectangle 282,91 71x14 of the 360 x 113 dialog units.
  local start first
  start=$(now_ms)
  xdotool mousemove --window "$window" $(( (282 * 2 + 71) * WIDTH / 720 )) $(( (91 * 2 + 14) * HEIGHT / 226 )) click 1
  first=$(first_request_at)
  echo "$(( $(manifested_at) - start )) $(( first - start ))"
  kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""
  check_installed vandrel
}
dfu_util_round() {
  local start end first
  start=$(now_ms)
  (cd "$work" && LD_LIBRARY_PATH="$simlib" USBSIM_SCENARIO="$work/scenario.json" \
    exec dfu-util -D "$work/image.bin" >"$work/dfu-util.log" 2>&1) &
  local pid=$!
  first=$(first_request_at)
  end=$(manifested_at)
  wait "$pid" || { echo "dfu-util failed:" >&2; cat "$work/dfu-util.log" >&2; exit 1; }
  echo "$(( end - start )) $(( first - start ))"
  check_installed dfu-util
}

best_vandrel="" best_dfu_util=""
for round in $(seq "$rounds"); do
  out=$(vandrel_round)
  read -r v v_first <<<"$out"
  out=$(dfu_util_round)
  read -r d d_first <<<"$out"
  echo "round $round: vandrel $v ms (first request after $v_first ms), dfu-util $d ms (after $d_first ms)"
  [ -z "$best_vandrel" ] || [ "$v" -lt "$best_vandrel" ] && best_vandrel=$v
  [ -z "$best_dfu_util" ] || [ "$d" -lt "$best_dfu_util" ] && best_dfu_util=$d
done
echo "1 MiB in 1024-byte blocks, full speed (1 ms + 12 Mbit/s per transfer), best of $rounds rounds:"
printf '  vandrel (click to MANIFEST)     %6d ms\n' "$best_vandrel"
printf '  dfu-util -D (start to MANIFEST) %6d ms\n' "$best_dfu_util"
printf '  ratio vandrel / dfu-util        %6s\n' "$(awk -v v="$best_vandrel" -v d="$best_dfu_util" 'BEGIN { printf "%.3f", v / d }')"
