#!/usr/bin/env bash
# Cross-builds libusb-1.0 for 64-bit Windows from Debian's source package, the same release
# the Linux programs use (1.0.26 on Debian 12): scripts/build-libusb-windows.sh DIR
#
# The result lands in DIR/install (bin/libusb-1.0.dll, lib/libusb-1.0.dll.a, include/,
# lib/pkgconfig/libusb-1.0.pc) and is kept: a later run with the result in place does nothing.
# The deb-src entry lives in DIR/apt with apt lists of its own, so the machine's apt sources
# and lists stay as they are.
set -euo pipefail
dir=$(mkdir -p "$1" && cd "$1" && pwd)
install=$dir/install
if [ -f "$install/lib/pkgconfig/libusb-1.0.pc" ] && [ -f "$install/bin/libusb-1.0.dll" ]; then
  exit 0
fi

# The machine's Debian mirror and release, as its own apt sources name them.
uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$uri" ] || uri=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$uri" ] || uri=http://deb.debian.org/debian
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")

apt=$dir/apt
rm -rf "$apt" "$dir/src" "$dir/build" "$install"
mkdir -p "$apt/lists/partial" "$apt/sources.list.d" "$dir/source"
printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
  "$uri" "$suite" >"$apt/sources.list.d/deb-src.sources"
opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources.list.d"
      -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Debug::NoLocking=1)
# apt drops root to its sandbox user for downloads, which cannot write into a build tree.
[ "$(id -u)" -ne 0 ] || opts+=(-o APT::Sandbox::User=root)
apt-get -q "${opts[@]}" update
(cd "$dir/source" && rm -f ./*.dsc ./*.tar.* && apt-get -q "${opts[@]}" source --download-only libusb-1.0)
dpkg-source --no-check -x "$dir"/source/libusb-1.0_*.dsc "$dir/src" >/dev/null

mkdir -p "$dir/build"
cd "$dir/build"
# -static-libgcc: the DLL needs nothing beside it but Windows' own libraries.
../src/configure -q --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix LDFLAGS=-static-libgcc \
  --prefix="$install" --enable-shared --disable-static --disable-examples-build --disable-tests-build
make -s -j"$(nproc)"
make -s install
grep -q '^Version: ' "$install/lib/pkgconfig/libusb-1.0.pc"
echo "libusb for Windows: $(awk '/^Version:/ {print $2}' "$install/lib/pkgconfig/libusb-1.0.pc") in $install"
