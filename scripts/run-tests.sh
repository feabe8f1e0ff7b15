#!/usr/bin/env bash
# Sets up, builds and runs every test, each tier's tests as soon as its tree is built: the
# plain build (its quick tests, Debian's dfu-util against the simulated devices, then the
# programs in the QEMU guest, tests/vm), the same tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets of a clang tree on their corpora for a short
# while each, then the Windows programs and tests, cross-built with mingw-w64 and run under
# wine. A tier whose tree does not build is reported and the next one goes on. Exits
# non-zero when anything failed; the failed steps are listed at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh || exit 1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
# step NAME COMMAND...: runs one step under its heading; a failure is noted, not fatal.
step() {
  local name=$1
  shift
  echo "== $name =="
  "$@" || failed+=("$name")
}

if step "plain build" scripts/build.sh build; then
  step "tests (plain build)" ctest --test-dir build --output-on-failure -j"$(nproc)" -LE 'vm|dfu-util' "$@"
  step "dfu-util against the simulated devices (plain build)" \
    ctest --test-dir build --output-on-failure -L dfu-util "$@"
  # Each scenario's account, the guest kernel's included.
  step "guest tests (real kernel, udev and libusb under QEMU)" ctest --test-dir build --verbose -L vm "$@"
fi

if step "sanitized build" scripts/build.sh build-asan -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug; then
  step "tests (AddressSanitizer + UndefinedBehaviorSanitizer)" \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -LE vm "$@"
fi

# The fuzz tree is instrumented throughout, so only its fuzz targets are built.
build_fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DBUILD_TESTING=OFF \
    -DBUILD_FUZZING=ON -DFUZZ_SECONDS="${FUZZ_SECONDS:-20}" >/dev/null &&
    cmake --build build-fuzz -j"$(nproc)" --target fuzzers
}
if step "fuzz build" build_fuzz; then
  step "fuzz targets (libFuzzer, seed corpora, then ${FUZZ_SECONDS:-20} s of mutation each)" \
    ctest --test-dir build-fuzz --output-on-failure -j"$(nproc)" -L fuzz "$@"
fi

if step "Windows build" scripts/build-windows.sh build-win; then
  step "Windows programs and tests under wine" \
    ctest --test-dir build-win --output-on-failure -j"$(nproc)" -L wine "$@"
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed ==" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "== all tiers passed =="
