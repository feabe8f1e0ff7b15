#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need; with --run, only
# those that building and running the programs need; with --windows, only those that the
# Windows build and its tests under wine need. Skips apt when everything is there already.
set -euo pipefail

# What building and running the programs need (with --run, only these); the tests' own
# libraries are here too, since a build tree is configured with its tests.
packages=(
  build-essential cmake ninja-build pkg-config
  libusb-1.0-0-dev qt6-base-dev qt6-base-dev-tools libgl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libxcb1-dev python3
  fonts-liberation
)
# The Windows tier: mingw-w64 with the posix threads model, dpkg-source for libusb's source
# package, GoogleTest's sources, wine to run the programs and tests, and nsis for the installer.
windows=(
  cmake ninja-build pkg-config dpkg-dev googletest nlohmann-json3-dev
  g++-mingw-w64-x86-64-posix wine wine64 fonts-liberation
  nsis osslsigncode openssl # the installer; Authenticode signatures
  xvfb xdotool imagemagick # Vandrel.exe's window under wine
)
if [ "${1:-}" = --windows ]; then
  packages=("${windows[@]}")
fi
# What the tests need besides.
if [ "${1:-}" != --run ] && [ "${1:-}" != --windows ]; then
  packages+=("${windows[@]}")
  packages+=(
    clang libclang-rt-14-dev
    xvfb xdotool imagemagick
    qemu-system-x86 busybox-static libusbredirparser-dev cpio
    dfu-util time
    clang-format # scripts/format.sh --check, which CI runs
    desktop-file-utils appstream man-db dpkg-dev file binutils udev libxml2-utils lintian
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
