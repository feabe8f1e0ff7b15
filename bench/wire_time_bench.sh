#!/usr/bin/env bash
# The shipped vandrel against the bare request loop and Debian's dfu-util on the same simulated
# full-speed device: each writes a 1 MiB image (1024-byte blocks) into a DFU-mode device that
# models 1 ms plus the bytes at 12 Mbit/s for each control transfer. The bare loop is
# sim_download_client: DFU_DNLOAD then DFU_GETSTATUS for each block and nothing else, through
# the same simulated bus library, the most that the device and the wire allow.
#
# Vandrel is driven as a person would (Xvfb and xdotool, as tests/window does), its window on
# the screen and its progress bar drawn after every block. Each one's time runs from the
# device's first DFU request to the device installing the image (its installed.bin appears);
# vandrel's time from the click to its first request is shown apart. Prints each one's best
# of the rounds and the ratio of vandrel's throughput to the bare loop's (1.000 keeps pace
# with the wire). A benchmark, not a test; about a minute.
#
# Usage: bench/wire_time_bench.sh [BUILD_DIR [ROUNDS]]   (default: build 3)
set -euo pipefail
build=$(cd "${1:-build}" && pwd) rounds=${2:-3}
vandrel=$build/bin/vandrel simlib=$build/usbsim-lib bare=$build/bin/sim_download_client
[ -x "$vandrel" ] && [ -x "$bare" ] && [ -e "$simlib/libusb-1.0.so.0" ] ||
  { echo "build vandrel, sim_download_client and usbsim_libusb in $build first"; exit 1; }
x_tools="xdotool dfu-util"
. "$(dirname "$0")/../tests/window/x_session.sh"

image_size=1048576
head -c $image_size /dev/urandom >"$work/image.bin"
# The same device for all: Vandrel asks for no status after the end of the image, so the
# device installs it on the end-of-image request; it then goes back to dfuIDLE, as dfu-util
# expects of a manifestation-tolerant one.
cat >"$work/scenario.json" <<JSON
{"wireTime": "full-speed",
 "devices": [{"kind": "dfu", "mode": "dfu", "ports": [3], "transferSize": 1024, "manifestOnEnd": true,
              "manifestationTolerant": true, "imageFile": "installed.bin", "journalFile": "journal.txt"}]}
JSON

# Polls without starting a process, so that the poll takes as little as it can from the
# programs measured: the clock is bash's own, and the pause a read that times out on a pipe
# that never has data.
exec {never}<> <(:)
# Waits (at most 30 s) until the file exists and is not empty; prints the time then in µs.
appeared_at() {
  local t=${EPOCHREALTIME/./}
  local deadline=$(( 10#$t + 30000000 ))
  until [ -s "$1" ]; do
    t=${EPOCHREALTIME/./}
    (( 10#$t < deadline )) || { echo "$2" >&2; return 1; }
    read -r -t 0.001 -u "$never" _ || true
  done
  t=${EPOCHREALTIME/./}
  echo $(( 10#$t ))
}
now_us() { local t=${EPOCHREALTIME/./}; echo $(( 10#$t )); }
first_request_at() { appeared_at "$work/journal.txt" "the device was sent no request"; }
installed_at() { appeared_at "$work/installed.bin" "the device never installed the image"; }
check_installed() {
  grep -q "^MANIFEST $image_size\$" "$work/journal.txt" || { echo "$1: the device installed no whole image" >&2; exit 1; }
  [ -z "${2:-}" ] || cmp -s "$2" "$work/installed.bin" || { echo "$1: the device installed another image" >&2; exit 1; }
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
  local click first done
  click=$(now_us)
  xdotool mousemove --window "$window" $(( (282 * 2 + 71) * WIDTH / 720 )) $(( (91 * 2 + 14) * HEIGHT / 226 )) click 1
  first=$(first_request_at)
  done=$(installed_at)
  echo "$(( done - first )) $(( first - click ))"
  kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""
  check_installed vandrel "$work/image.bin"
}
# Runs a program against the device; prints its time from the first request to the install.
program_round() {
  local name=$1; shift
  (cd "$work" && LD_LIBRARY_PATH="$simlib" USBSIM_SCENARIO="$work/scenario.json" exec "$@" >"$work/$name.log" 2>&1) &
  local pid=$! first done
  first=$(first_request_at)
  done=$(installed_at)
  # sim_download_client expects dfuMANIFEST after the end, this device says dfuIDLE: its
  # exit status is no verdict here, the installed image is.
  wait "$pid" || [ "$name" = bare ] || { echo "$name failed:" >&2; cat "$work/$name.log" >&2; exit 1; }
  echo "$(( done - first ))"
  if [ "$name" = bare ]; then check_installed "$name"; else check_installed "$name" "$work/image.bin"; fi
}

best_vandrel="" best_bare="" best_dfu_util=""
lower() { [ -z "$1" ] || [ "$2" -lt "$1" ] && echo "$2" || echo "$1"; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
for round in $(seq "$rounds"); do
  read -r v v_click <<<"$(vandrel_round)"
  b=$(program_round bare "$bare" $image_size 1024)
  d=$(program_round dfu-util dfu-util -D "$work/image.bin")
  echo "round $round: vandrel $(ms "$v") ms (first request $(ms "$v_click") ms after the click)," \
       "bare loop $(ms "$b") ms, dfu-util $(ms "$d") ms"
  best_vandrel=$(lower "$best_vandrel" "$v") best_bare=$(lower "$best_bare" "$b") best_dfu_util=$(lower "$best_dfu_util" "$d")
done
echo "1 MiB in 1024-byte blocks, full speed (1 ms + 12 Mbit/s per transfer), first request to installed," \
     "best of $rounds rounds:"
printf '  bare DNLOAD+GETSTATUS loop  %8s ms\n' "$(ms "$best_bare")"
printf '  vandrel, window shown       %8s ms\n' "$(ms "$best_vandrel")"
printf '  dfu-util -D                 %8s ms\n' "$(ms "$best_dfu_util")"
awk -v b="$best_bare" -v v="$best_vandrel" -v d="$best_dfu_util" 'BEGIN {
  printf "  ratio vandrel / bare loop (throughput)    %.3f\n", b / v
  printf "  ratio dfu-util / bare loop (throughput)   %.3f\n", b / d }'
