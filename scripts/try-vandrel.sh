#!/usr/bin/env bash
# Shows Vandrel at work without a device: sets up, builds, and starts the real program on the
# simulated USB bus with a Tarnwell controller that runs its application, detaches, comes back
# in DFU mode on the same bus and port, and takes the image. Click "Update Firmware".
#
# Usage: scripts/try-vandrel.sh [IMAGE]    (without IMAGE, a 64 KiB demo image is made)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
scripts/setup-deps.sh --run
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target vandrel usbsim_libusb

demo=$top/build/demo
mkdir -p "$demo"
# A file the user names is only read, never made: a mistyped name is an error.
if [ $# -gt 0 ]; then
  [ -f "$1" ] && [ -r "$1" ] || { echo "try-vandrel: $1 is not a readable file" >&2; exit 66; }
  image=$(realpath "$1")
else
  image=$demo/demo-firmware.inc
  [ -f "$image" ] || head -c 65536 /dev/urandom >"$image"
fi
# A copy of the program in the demo folder keeps its settings file there, so the settings of
# build/bin/vandrel stay as they are; it starts with the demo image chosen.
cp "$top/build/bin/vandrel" "$demo/vandrel"
printf '[GENERAL]\r\nFILENAME=%s\r\n' "$image" >"$demo/vandrel.ini"

cd "$demo"
rm -f vandrel-demo-received.bin
echo "Vandrel runs on a simulated bus: click \"Update Firmware\"."
LD_LIBRARY_PATH="$top/build/usbsim-lib" USBSIM_SCENARIO="$top/usbsim/scenarios/vandrel-demo.json" \
  "$demo/vandrel" || true
if [ -f vandrel-demo-received.bin ] && cmp -s vandrel-demo-received.bin "$image"; then
  echo "The device received the whole image and installed it, byte for byte ($demo/vandrel-demo-received.bin)."
else
  echo "The device installed no image: the update did not finish."
fi
