#!/usr/bin/env bash
# A program's memory on the simulated bus's shared library does not grow with the image it
# writes: sim_download_client (a plain libusb program that holds one block at a time) writes
# a 1 MiB and a 64 MiB image into a DFU device that installs it to a file, and the peak
# resident sizes of the two runs are within 16 MiB of each other (a library that kept the
# image or its call log would add 64 MiB or more).
# Usage: memory_bound_test.sh SIM_DOWNLOAD_CLIENT USBSIM_LIB_DIR
set -euo pipefail
client=$1 libdir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/scenario.json" <<JSON
{"devices": [{"kind": "dfu", "mode": "dfu", "manifestationTolerant": true, "imageFile": "$work/installed.bin"}]}
JSON

peak() {
  local out
  out=$(LD_LIBRARY_PATH=$libdir USBSIM_SCENARIO=$work/scenario.json timeout 120 "$client" "$1" 4096) ||
    { echo "FAIL: the download of $1 bytes failed"; exit 1; }
  [ "$(stat -c %s "$work/installed.bin")" = "$1" ] || { echo "FAIL: the device did not install $1 bytes"; exit 1; }
  echo "${out#peak_kib }"
}
small=$(peak $((1 << 20)))
large=$(peak $((64 << 20)))
echo "peak resident size: 1 MiB image $small KiB, 64 MiB image $large KiB"
if [ $((large - small)) -gt $((16 << 10)) ]; then
  echo "FAIL: the 64 MiB image took $(( (large - small) >> 10 )) MiB more"
  exit 1
fi
echo "ok"
