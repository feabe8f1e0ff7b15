#!/usr/bin/env bash
# vandrel-cli updating eight devices at once against one alone, on the simulated bus with
# its full-speed wire model (1 ms plus the bytes at 12 Mbit/s for every control transfer,
# each device on a wire of its own). The same eight devices are on the bus in both runs; one
# run selects one of them (--path), the other all of them (--all). Prints each run's best
# wall time and maximum resident set size over the rounds, the ratio of the times, and the
# growth of the resident set per device beside the block buffer it is to be measured by.
# A benchmark, not a test; about half a minute.
#
# Usage: bench/cli_parallel_bench.sh [BUILD_DIR [ROUNDS [IMAGE_KIB [TRANSFER_SIZE]]]]
#        (default: build 3 1024 4096)
set -euo pipefail
build=$(cd "${1:-build}" && pwd) rounds=${2:-3} image_kib=${3:-1024} transfer=${4:-4096}
cli=$build/bin/vandrel-cli simlib=$build/usbsim-lib
[ -x "$cli" ] && [ -e "$simlib/libusb-1.0.so.0" ] || { echo "build vandrel-cli and usbsim_libusb in $build first"; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time, Debian package time)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c $((image_kib * 1024)) /dev/urandom >"$work/image.bin"
{
  echo '{"wireTime": "full-speed", "devices": ['
  for i in 1 2 3 4 5 6 7 8; do
    [ "$i" -gt 1 ] && echo ','
    echo "{\"kind\": \"dfu\", \"mode\": \"dfu\", \"ports\": [$((i + 1))], \"serialNumber\": \"B$i\","
    echo " \"transferSize\": $transfer, \"manifestOnEnd\": true, \"imageFile\": \"$work/installed$i.bin\"}"
  done
  echo ']}'
} >"$work/scenario.json"

# One run: prints "seconds kib"; fails unless every selected device installed the image.
run() {
  rm -f "$work"/installed*.bin
  LD_LIBRARY_PATH=$simlib USBSIM_SCENARIO=$work/scenario.json \
    /usr/bin/time -f '%e %M' -o "$work/time.txt" "$cli" update "$work/image.bin" "$@" >/dev/null 2>"$work/err.txt" ||
    { cat "$work/err.txt" >&2; exit 1; }
  for f in "$work"/installed*.bin; do cmp -s "$work/image.bin" "$f" || { echo "$f differs" >&2; exit 1; }; done
  cat "$work/time.txt"
}
best() { # rounds of one selection: the least time and the largest resident set
  local t_best="" rss_max=0
  for _ in $(seq "$rounds"); do
    read -r t rss < <(run "$@")
    if [ -z "$t_best" ] || awk "BEGIN{exit !($t < $t_best)}"; then t_best=$t; fi
    [ "$rss" -gt "$rss_max" ] && rss_max=$rss
  done
  echo "$t_best $rss_max"
}

read -r t1 rss1 < <(best --path 1-2)
read -r t8 rss8 < <(best --all --device 29ac:0010,29ac:0011)
awk -v t1="$t1" -v t8="$t8" -v r1="$rss1" -v r8="$rss8" -v block="$transfer" -v kib="$image_kib" 'BEGIN {
  printf "image %d KiB in blocks of %d bytes, full-speed wire model, best of the rounds\n", kib, block
  printf "one device:    %6.2f s   max RSS %6d KiB\n", t1, r1
  printf "eight devices: %6.2f s   max RSS %6d KiB\n", t8, r8
  printf "time ratio 8/1: %.3f (limit 1.15)\n", t8 / t1
  printf "RSS growth per further device: %.1f KiB (one block buffer: %.1f KiB)\n", (r8 - r1) / 7, block / 1024
}'
