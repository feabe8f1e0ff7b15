#!/usr/bin/env bash
# What the Windows view's window costs a download under wine: Vandrel.exe, clicked as a person
# would in a real X window (Xvfb), its native progress bar set after every block, against
# vandrel-cli.exe, the same download with no window, on the same simulated full-speed device
# (1 MiB in 1024-byte blocks, 1 ms plus the bytes at 12 Mbit/s for each control transfer),
# both through the simulated bus built as libusb-1.0.dll. Each time runs from the device's
# first DFU request (its journal appears) to its installing the image (installed.bin appears),
# polled every millisecond. The rounds of the two are interleaved; prints the best and median
# of each and their ratio, with the machine's load. A benchmark, not a test; a few minutes.
#
# Usage: bench/wine_bar_bench.sh [WINDOWS_BUILD_DIR [ROUNDS]]   (default: build-win 3; needs
#        Vandrel.exe, vandrel-cli.exe, dialog_probe.exe and libusb-1.0.dll built there)
set -euo pipefail
build=$(cd "${1:-build-win}" && pwd) rounds=${2:-3}
vandrel=$build/bin/Vandrel.exe cli=$build/bin/vandrel-cli.exe probe=$(find "$build" -name dialog_probe.exe -print -quit)
simdll=$build/usbsim-bin/libusb-1.0.dll
for f in "$vandrel" "$cli" "$probe" "$simdll"; do [ -n "$f" ] && [ -e "$f" ] || { echo "build vandrel, vandrel-cli, dialog_probe and usbsim_libusb in $build first"; exit 1; }; done
x_tools="xdotool"
. "$(dirname "$0")/../tests/window_win/wine_window.sh"
xdo_pid=""
cleanup_more() {
  [ -z "$xdo_pid" ] || kill "$xdo_pid" 2>/dev/null || true
  "$prefix_tool" "$WINEPREFIX" stop
}

app="$work/app"
mkdir -p "$app"
cp "$vandrel" "$app/Vandrel.exe"
cp "$cli" "$app/vandrel-cli.exe"
cp "$simdll" "$app/libusb-1.0.dll"
image_size=1048576
head -c $image_size /dev/urandom >"$app/firmware.inc"
printf '[GENERAL]\r\nFILENAME=%s\r\n' "$("$wine" winepath -w "$app/firmware.inc" 2>/dev/null)" >"$app/vandrel.ini"
cat >"$work/scenario.json" <<JSON
{"wireTime": "full-speed",
 "devices": [{"kind": "dfu", "mode": "dfu", "ports": [3], "transferSize": 1024, "manifestOnEnd": true,
              "manifestationTolerant": true, "imageFile": "installed.bin", "journalFile": "journal.txt"}]}
JSON

exec {never}<> <(:)
# Waits (at most 60 s) until the file exists; prints the time then in µs.
appeared_at() {
  local t=${EPOCHREALTIME/./}
  local deadline=$(( 10#$t + 60000000 ))
  until [ -e "$1" ]; do
    t=${EPOCHREALTIME/./}
    (( 10#$t < deadline )) || { echo "$2" >&2; exit 1; }
    read -r -t 0.001 -u "$never" _ || true
  done
  t=${EPOCHREALTIME/./}
  echo $(( 10#$t ))
}
# Sets run (first request to the installed image, µs) and checks the image.
measure() {
  local first done
  first=$(appeared_at "$app/journal.txt" "$1: the device was sent no request")
  done=$(appeared_at "$app/installed.bin" "$1: the device installed no image")
  run=$(( done - first ))
}
check() {
  sleep 0.2
  cmp -s "$app/firmware.inc" "$app/installed.bin" || { echo "$1: the device installed another image" >&2; exit 1; }
  rm -f "$app/installed.bin" "$app/journal.txt"
}

vandrel_round() {
  (cd "$app" && USBSIM_SCENARIO="$work/scenario.json" exec "$wine" ./Vandrel.exe >"$work/vandrel.log" 2>&1) &
  app_pid=$!
  timeout 60 xdotool search --sync --onlyvisible --name "^$title\$" >/dev/null
  sleep 1 # let it list the device
  probe
  read -r x y < <(centre 1004)
  [ -n "$x" ] || { echo "the probe did not find Update Firmware" >&2; cat "$work/probe.txt" >&2; exit 1; }
  exec {xdo}> >(exec xdotool - >/dev/null 2>&1)
  xdo_pid=$!
  echo "mousemove $x $y" >&"$xdo"
  sleep 0.3
  echo "click 1" >&"$xdo"
  measure vandrel
  exec {xdo}>&-; wait "$xdo_pid" 2>/dev/null || true; xdo_pid=""
  probe "$title" close || true
  for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; app_pid=""
  check vandrel
}
cli_round() {
  (cd "$app" && USBSIM_SCENARIO="$work/scenario.json" exec "$wine" ./vandrel-cli.exe update firmware.inc \
    --path 1-3 >"$work/cli.log" 2>&1) &
  local pid=$!
  measure vandrel-cli
  wait "$pid" || { echo "vandrel-cli failed:" >&2; cat "$work/cli.log" >&2; exit 1; }
  check vandrel-cli
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
v_runs=() c_runs=()
for round in $(seq "$rounds"); do
  vandrel_round; v_runs+=("$run")
  cli_round; c_runs+=("$run")
  awk -v r="$round" -v v="${v_runs[-1]}" -v c="${c_runs[-1]}" 'BEGIN {
    printf "round %d: Vandrel.exe %.1f ms, vandrel-cli.exe %.1f ms\n", r, v / 1000, c / 1000 }'
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
stats() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f %.1f", v[1] / 1000, m / 1000 }'; }
read -r vb vm <<<"$(stats "${v_runs[@]}")"; read -r cb cm <<<"$(stats "${c_runs[@]}")"
echo "1 MiB in 1024-byte blocks, full speed, under wine on Xvfb ($DISPLAY), first request to installed," \
     "$rounds interleaved rounds, load average $load_before before, $load_after after ($(nproc) cores)"
printf '  %-36s %9s %10s\n' "" "best ms" "median ms" "Vandrel.exe, native bar shown" "$vb" "$vm" \
  "vandrel-cli.exe, no window" "$cb" "$cm"
awk -v vb="$vb" -v cb="$cb" -v vm="$vm" -v cm="$cm" \
  'BEGIN { printf "  ratio Vandrel.exe / vandrel-cli.exe: %.3f best, %.3f median\n", vb / cb, vm / cm }'
