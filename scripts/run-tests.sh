#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build, then the same tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer, Debian's dfu-util against the simulated
# devices of the plain build, then the programs of the plain build in the QEMU guest
# (tests/vm), then the fuzz targets of a clang tree on their corpora for a short while each,
# then the Windows programs and tests, cross-built with mingw-w64 and run under wine.
# Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
scripts/build.sh build
scripts/build.sh build-asan -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
# The fuzz tree is instrumented throughout, so only its fuzz targets are built.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DBUILD_TESTING=OFF \
  -DBUILD_FUZZING=ON -DFUZZ_SECONDS="${FUZZ_SECONDS:-20}" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzzers
scripts/build-windows.sh build-win
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== tests (plain build) =="
ctest --test-dir build --output-on-failure -j"$(nproc)" -LE 'vm|dfu-util' "$@"
echo "== dfu-util against the simulated devices (plain build) =="
ctest --test-dir build --output-on-failure -L dfu-util "$@"
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer) =="
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -LE vm "$@"
echo "== guest tests (real kernel, udev and libusb under QEMU) =="
ctest --test-dir build --verbose -L vm "$@" # each scenario's account, the guest kernel's included
echo "== fuzz targets (libFuzzer, seed corpora, then ${FUZZ_SECONDS:-20} s of mutation each) =="
ctest --test-dir build-fuzz --output-on-failure -j"$(nproc)" -L fuzz "$@"
echo "== Windows programs and tests under wine =="
ctest --test-dir build-win --output-on-failure -j"$(nproc)" -L wine "$@"
