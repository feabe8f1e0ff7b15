#!/usr/bin/env bash
# vandrel-cli updating many devices at once against one alone, on the simulated bus with its
# full-speed wire model (1 ms plus the bytes at 12 Mbit/s for every control transfer, each
# device on a wire of its own). For each count of devices a bus with that many DFU-mode devices
# is described, and vandrel-cli selects all of them (--path for each). The rounds of the counts
# are interleaved. Prints for each count the best wall time, its ratio to one device's best,
# the CPU time (user + system) of that run and the maximum resident set size; the best wall
# time of a one-block image, which is what the run costs beside the download (listing the
# devices, reading their strings over the wire one by one, opening them, ending the image),
# and the download alone (the one minus the other) with its ratio; then, with
# perf at hand, where the CPU time of the largest count goes, sampled in a run of its own:
# the simulated bus (libusb-1.0.so.0), vandrel-cli itself, the C and C++ libraries, the
# kernel. The machine's load is printed beside. A benchmark, not a test; a few minutes.
#
# Usage: bench/cli_parallel_bench.sh [BUILD_DIR [ROUNDS [IMAGE_KIB [TRANSFER_SIZE [COUNTS]]]]]
#        (default: build 3 1024 4096 "1 8 32 64 128")
set -euo pipefail
build=$(cd "${1:-build}" && pwd) rounds=${2:-3} image_kib=${3:-1024} transfer=${4:-4096}
counts=(${5:-1 8 32 64 128})
cli=$build/bin/vandrel-cli simlib=$build/usbsim-lib
[ -x "$cli" ] && [ -e "$simlib/libusb-1.0.so.0" ] || { echo "build vandrel-cli and usbsim_libusb in $build first"; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time, Debian package time)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c $((image_kib * 1024)) /dev/urandom >"$work/image.bin"
head -c "$transfer" /dev/urandom >"$work/block.bin"
for n in "${counts[@]}"; do
  mkdir -p "$work/$n"
  {
    echo '{"wireTime": "full-speed", "devices": ['
    for i in $(seq "$n"); do
      [ "$i" -gt 1 ] && echo ','
      echo "{\"kind\": \"dfu\", \"mode\": \"dfu\", \"ports\": [$((i + 1))], \"serialNumber\": \"B$i\","
      echo " \"transferSize\": $transfer, \"manifestOnEnd\": true, \"imageFile\": \"$work/$n/installed$i.bin\"}"
    done
    echo ']}'
  } >"$work/$n/scenario.json"
  paths=()
  for i in $(seq "$n"); do paths+=(--path "1-$((i + 1))"); done
  echo "${paths[*]}" >"$work/$n/paths"
done

# One run of n devices writing an image: fails unless every device installed it.
run() {
  local n=$1 image=$2; shift 2
  rm -f "$work/$n"/installed*.bin
  # shellcheck disable=SC2046
  LD_LIBRARY_PATH=$simlib USBSIM_SCENARIO=$work/$n/scenario.json "$@" "$cli" update "$image" \
    $(cat "$work/$n/paths") >/dev/null 2>"$work/err.txt" || { cat "$work/err.txt" >&2; exit 1; }
  for i in $(seq "$n"); do
    cmp -s "$image" "$work/$n/installed$i.bin" || { echo "device $i of $n: another image" >&2; exit 1; }
  done
}
lower() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
declare -A best_secs best_cpu max_kib best_start
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq "$rounds"); do
  for n in "${counts[@]}"; do
    run "$n" "$work/block.bin" /usr/bin/time -f '%e' -o "$work/time.txt"
    best_start[$n]=$(lower "$(cat "$work/time.txt")" "${best_start[$n]:-}")
    run "$n" "$work/image.bin" /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt"
    read -r secs user sys kib <"$work/time.txt"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    if [ -z "${best_secs[$n]:-}" ] || awk -v a="$secs" -v b="${best_secs[$n]}" 'BEGIN { exit !(a < b) }'; then
      best_secs[$n]=$secs best_cpu[$n]=$cpu
    fi
    [ "$kib" -gt "${max_kib[$n]:-0}" ] && max_kib[$n]=$kib
    echo "round $round: $n device(s) ${secs} s, CPU ${cpu} s" >&2
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

one=${best_secs[${counts[0]}]} one_start=${best_start[${counts[0]}]}
echo "image $image_kib KiB in blocks of $transfer bytes, full-speed wire model, best of $rounds interleaved rounds;" \
     "load average $load_before before, $load_after after ($(nproc) cores)"
printf '  %7s %8s %7s %7s %11s %10s %8s %7s\n' devices "wall s" ratio "CPU s" "max RSS KiB" \
  "1 block s" "rest s" ratio
for n in "${counts[@]}"; do
  awk -v n="$n" -v t="${best_secs[$n]}" -v one="$one" -v c="${best_cpu[$n]}" -v k="${max_kib[$n]}" \
    -v s="${best_start[$n]}" -v one_s="$one_start" 'BEGIN {
    printf "  %7d %8.2f %7.3f %7.2f %11d %10.2f %8.2f %7.3f\n", n, t, t / one, c, k, s, t - s, (t - s) / (one - one_s) }'
done
echo "  (ratio: to ${counts[0]} device(s); 1 block: the same run with a one-block image; rest: the wall time beyond it)"

# Where the CPU time of the largest count goes, by the object the samples fell in.
if command -v perf >/dev/null && perf record -q -o "$work/probe.data" -- true >/dev/null 2>&1; then
  n=${counts[-1]}
  run "$n" "$work/image.bin" perf record -q -F 999 -o "$work/perf.data" --
  echo "  CPU samples of one run of $n devices, by where they fell (perf, not timed):"
  perf report -i "$work/perf.data" --sort dso --stdio 2>/dev/null | awk '
    /^ +[0-9.]+%/ { share = $1; sub(/%/, "", share); dso = $2
      if (dso ~ /libusb-1.0/) name = "simulated bus (libusb-1.0.so.0)"
      else if (dso ~ /vandrel-cli/) name = "vandrel-cli"
      else if (dso ~ /kernel/) name = "kernel"
      else if (dso ~ /libc|libstdc|libm|libgcc|ld-linux/) name = "C and C++ libraries"
      else name = "other"
      total[name] += share }
    END { for (name in total) printf "    %-34s %5.1f%%\n", name, total[name] }' | sort -k1,1
else
  echo "  (perf is not at hand or may not sample here: no breakdown of the CPU time)"
fi
