#!/usr/bin/env bash
# Builds the 64-bit Windows programs with mingw-w64 in one tree, and their packages:
# scripts/build-windows.sh [DIR [cmake options...]] (DIR is build-win unless named). DIR/bin
# then holds libtw.dll, twcmd.exe and libusb-1.0.dll (cross-built from Debian's source package
# on the first run, then kept in DIR/libusb), and the tests that ctest runs under wine (label
# wine); DIR holds the ZIP and the installer, tarnwell-<version>-win64.zip and .exe.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win}
[ $# -eq 0 ] || shift
scripts/setup-deps.sh --windows
mkdir -p "$dir"
scripts/build-libusb-windows.sh "$dir/libusb" >"$dir/libusb.log" 2>&1 || {
  cat "$dir/libusb.log" >&2
  exit 1
}
scripts/build.sh "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake \
  -DCMAKE_PREFIX_PATH="$PWD/$dir/libusb/install" "$@"
cmake --build "$dir" --target windows-packages >"$dir/packages.log" 2>&1 || {
  cat "$dir/packages.log" >&2
  exit 1
}
sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$dir/packages.log"
