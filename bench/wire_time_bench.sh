#!/usr/bin/env bash
# The shipped vandrel against the bare request loop and Debian's dfu-util on the same simulated
# full-speed device: each writes a 1 MiB image (1024-byte blocks) into a DFU-mode device that
# models 1 ms plus the bytes at 12 Mbit/s for each control transfer. The bare loop is
# sim_download_client: DFU_DNLOAD then DFU_GETSTATUS for each block and nothing else, through
# the same simulated bus library, the most that the device and the wire allow.
#
# Vandrel is driven as a person would, on an X server of the bench's own (Xvfb), its window on
# the screen and its progress bar drawn as it advances; the click comes from an xdotool that
# was started before, so that its start-up is not counted. Every time is taken from the
# device's own journal (journal_clock holds it open as a FIFO and stamps each line as it
# comes): from the device's first request to its installing the image (MANIFEST), and from
# the click (for dfu-util and the bare loop: their start) to the install; vandrel's time from
# the click to the first request is shown apart. The rounds of the three are interleaved;
# prints each one's best and median and the ratios of the best, with the machine's load. A
# benchmark, not a test; about a minute.
#
# Usage: bench/wire_time_bench.sh [BUILD_DIR [ROUNDS]]   (default: build 5)
set -euo pipefail
build=$(cd "${1:-build}" && pwd) rounds=${2:-5}
vandrel=$build/bin/vandrel simlib=$build/usbsim-lib bare=$build/bin/sim_download_client clock=$build/bin/journal_clock
[ -x "$vandrel" ] && [ -x "$bare" ] && [ -x "$clock" ] && [ -e "$simlib/libusb-1.0.so.0" ] ||
  { echo "build vandrel, sim_download_client, journal_clock and usbsim_libusb in $build first"; exit 1; }
x_tools="xdotool dfu-util"
. "$(dirname "$0")/../tests/window/x_session.sh"
clock_pid="" xdo_pid=""
cleanup_more() {
  [ -z "$clock_pid" ] || kill "$clock_pid" 2>/dev/null || true
  [ -z "$xdo_pid" ] || kill "$xdo_pid" 2>/dev/null || true
}

image_size=1048576
head -c $image_size /dev/urandom >"$work/image.bin"
# The same device for all: Vandrel asks for no status after the end of the image, so the
# device installs it on the end-of-image request; it then goes back to dfuIDLE, as dfu-util
# expects of a manifestation-tolerant one.
cat >"$work/scenario.json" <<JSON
{"wireTime": "full-speed",
 "devices": [{"kind": "dfu", "mode": "dfu", "ports": [3], "transferSize": 1024, "manifestOnEnd": true,
              "manifestationTolerant": true, "imageFile": "installed.bin", "journalFile": "$work/journal"}]}
JSON

# Sets $1 to the time now in µs (no subshell: no fork between the stamp and what it stamps).
stamp() { local t=${EPOCHREALTIME/./}; printf -v "$1" '%d' $(( 10#$t )); }
# Starts the journal's clock on a fresh FIFO; its line comes on fd $stamps.
start_clock() {
  rm -f "$work/journal" "$work/installed.bin"
  mkfifo "$work/journal"
  exec {stamps}< <(exec "$clock" "$work/journal")
  clock_pid=$!
}
# Waits (at most 30 s) for the install; sets first and manifest (µs).
read_clock() {
  local size
  read -r -t 30 -u "$stamps" first manifest size || { echo "$1: the device installed no image" >&2; exit 1; }
  [ "$size" = "$image_size" ] || { echo "$1: the device installed $size bytes" >&2; exit 1; }
}
stop_clock() {
  kill "$clock_pid" 2>/dev/null || true; wait "$clock_pid" 2>/dev/null || true; clock_pid=""
  exec {stamps}<&-
}

# A copy of the program beside its settings file, which remembers the image.
cp "$vandrel" "$work/vandrel"
printf '[GENERAL]\r\nFILENAME=%s\r\n' "$work/image.bin" >"$work/vandrel.ini"
# Sets run (first request to MANIFEST), from_click (click to MANIFEST) and to_first (click
# to first request), in µs.
vandrel_round() {
  start_clock
  (cd "$work" && LD_LIBRARY_PATH="$simlib" USBSIM_SCENARIO="$work/scenario.json" exec ./vandrel >"$work/vandrel.log" 2>&1) &
  app_pid=$!
  local window
  window=$(timeout 20 xdotool search --sync --onlyvisible --name "Heliomar FW Updater" | head -n1)
  eval "$(xdotool getwindowgeometry --shell "$window")"
  # One xdotool, reading its commands as they come: the click costs no process start.
  exec {xdo}> >(exec xdotool - >/dev/null 2>&1)
  xdo_pid=$!
  # "Update Firmware": the centre of its rectangle 282,91 71x14 of the 360 x 113 dialog units.
  echo "mousemove --window $window $(( (282 * 2 + 71) * WIDTH / 720 )) $(( (91 * 2 + 14) * HEIGHT / 226 ))" >&"$xdo"
  sleep 0.5 # let it list the device and the pointer arrive
  local click first manifest
  stamp click
  echo "click 1" >&"$xdo"
  read_clock vandrel
  exec {xdo}>&-; wait "$xdo_pid" 2>/dev/null || true; xdo_pid=""
  # The device names the image in its journal, then gives it its file name.
  for _ in $(seq 500); do [ -e "$work/installed.bin" ] && break; sleep 0.01; done
  kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""
  stop_clock
  cmp -s "$work/image.bin" "$work/installed.bin" || { echo "vandrel: the device installed another image" >&2; exit 1; }
  run=$(( manifest - first )) from_click=$(( manifest - click )) to_first=$(( first - click ))
}
# Runs a program against the device; sets run (first request to MANIFEST) and from_start
# (its start to MANIFEST), in µs.
program_round() {
  local name=$1; shift
  start_clock
  local start first manifest
  stamp start
  (cd "$work" && LD_LIBRARY_PATH="$simlib" USBSIM_SCENARIO="$work/scenario.json" exec "$@" >"$work/$name.log" 2>&1) &
  local pid=$!
  read_clock "$name"
  # sim_download_client expects dfuMANIFEST after the end, this device says dfuIDLE: its
  # exit status is no verdict here, the installed image is.
  wait "$pid" || [ "$name" = bare ] || { echo "$name failed:" >&2; cat "$work/$name.log" >&2; exit 1; }
  stop_clock
  [ "$name" = bare ] || cmp -s "$work/image.bin" "$work/installed.bin" ||
    { echo "$name: the device installed another image" >&2; exit 1; }
  run=$(( manifest - first )) from_start=$(( manifest - start ))
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -a v_run v_click v_first b_run b_start d_run d_start
for round in $(seq "$rounds"); do
  vandrel_round; v_run+=("$run") v_click+=("$from_click") v_first+=("$to_first")
  program_round bare "$bare" $image_size 1024; b_run+=("$run") b_start+=("$from_start")
  program_round dfu-util dfu-util -D "$work/image.bin"; d_run+=("$run") d_start+=("$from_start")
  awk -v r="$round" -v v="${v_run[-1]}" -v b="${b_run[-1]}" -v d="${d_run[-1]}" -v f="$to_first" 'BEGIN {
    printf "round %d: first request to MANIFEST: vandrel %.1f ms, bare loop %.1f ms, dfu-util %.1f ms;" \
           " click to first request %.1f ms\n", r, v / 1000, b / 1000, d / 1000, f / 1000 }'
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# best and median of a list of µs, in ms: "BEST MEDIAN"
stats() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f %.1f", v[1] / 1000, m / 1000 }'; }
read -r vb vm <<<"$(stats "${v_run[@]}")"; read -r bb bm <<<"$(stats "${b_run[@]}")"
read -r db dm <<<"$(stats "${d_run[@]}")"; read -r vcb vcm <<<"$(stats "${v_click[@]}")"
read -r dsb dsm <<<"$(stats "${d_start[@]}")"; read -r bsb bsm <<<"$(stats "${b_start[@]}")"
read -r fb fm <<<"$(stats "${v_first[@]}")"
echo "1 MiB in 1024-byte blocks, full speed (1 ms + 12 Mbit/s per transfer), X server: Xvfb ($DISPLAY)," \
     "$rounds interleaved rounds, load average $load_before before, $load_after after (2 cores: $(nproc))"
printf '  %-40s %10s %10s\n' "" "best ms" "median ms"
printf '  %-40s %10s %10s\n' "first request to MANIFEST" "" ""
printf '  %-40s %10s %10s\n' "    bare DNLOAD+GETSTATUS loop" "$bb" "$bm" "    vandrel, window shown" "$vb" "$vm" \
  "    dfu-util -D" "$db" "$dm"
printf '  %-40s %10s %10s\n' "click (or start) to MANIFEST" "" ""
printf '  %-40s %10s %10s\n' "    bare loop, from its start" "$bsb" "$bsm" "    vandrel, from the click" "$vcb" "$vcm" \
  "    dfu-util -D, from its start" "$dsb" "$dsm"
printf '  %-40s %10s %10s\n' "vandrel: click to first request" "$fb" "$fm"
awk -v vb="$vb" -v bb="$bb" -v db="$db" -v vcb="$vcb" -v dsb="$dsb" -v vm="$vm" -v dm="$dm" -v vcm="$vcm" -v dsm="$dsm" 'BEGIN {
  printf "  time ratios (best; median in brackets):\n"
  printf "    vandrel / bare loop, first request to MANIFEST      %.3f\n", vb / bb
  printf "    vandrel / dfu-util,  first request to MANIFEST      %.3f (%.3f)\n", vb / db, vm / dm
  printf "    vandrel from the click / dfu-util from its start    %.3f (%.3f)\n", vcb / dsb, vcm / dsm
  printf "    dfu-util / bare loop, first request to MANIFEST     %.3f\n", db / bb }'
