#!/usr/bin/env bash
# Shows Vandrel at work without a device: sets up, builds, and starts the real program on the
# simulated USB bus with a Tarnwell controller that runs its application, detaches, comes back
# in DFU mode on the same bus and port, and takes the image. Click "Update Firmware".
#
# Usage: scripts/try-vandrel.sh [IMAGE]    (without IMAGE, a 64 KiB demo image is made)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
scripts/setup-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target vandrel usbsim_libusb

demo=$top/build/demo
mkdir -p "$demo"
image=${1:-$demo/demo-firmware.inc}
[ -f "$image" ] || head -c 65536 /dev/urandom >"$image"
image=$(realpath "$image")
# The program remembers its image path in its settings file; start with the demo image.
printf '[GENERAL]\r\nFILENAME=%s\r\n' "$image" >"$top/build/bin/vandrel.ini"

cd "$demo"
rm -f vandrel-demo-received.bin
echo "Vandrel runs on a simulated bus; select the device and click \"Update Firmware\"."
LD_LIBRARY_PATH="$top/build/usbsim-lib" USBSIM_SCENARIO="$top/usbsim/scenarios/vandrel-demo.json" \
  "$top/build/bin/vandrel" "$@" || true
if [ -f vandrel-demo-received.bin ] && cmp -s vandrel-demo-received.bin "$image"; then
  echo "The device received the whole image, byte for byte ($demo/vandrel-demo-received.bin)."
else
  echo "The device did not receive the whole image."
fi
