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

# The lines that say why tests failed (a script's FAIL, a failed expectation), kept for the end
# of the run, where a log cut to its tail still shows them.
why=$(mktemp)
trap 'rm -f "$why"' EXIT
# tests NAME BUILD_DIR CTEST_ARGS...: a step that runs ctest on BUILD_DIR.
tests() {
  local name=$1 dir=$2
  shift 2
  local before=${#failed[@]}
  step "$name" ctest --test-dir "$dir" "$@"
  [ ${#failed[@]} -eq "$before" ] && return 0
  local log=$dir/Testing/Temporary
  [ -f "$log/LastTestsFailed.log" ] && [ -f "$log/LastTest.log" ] || return 1
  awk -v failed="$log/LastTestsFailed.log" '
    BEGIN { while ((getline line < failed) > 0) { split(line, f, ":"); want[f[1]] = 1 } }
    /^[0-9]+\/[0-9]+ Test: / { split($1, n, "/"); keep = n[1] in want; name = $3; shown = 0; next }
    keep && shown < 30 && /FAIL|Failure|Expected|Which is|Value of|actual|rror/ { print "  " name ": " $0; shown++ }
  ' "$log/LastTest.log" >>"$why"
  return 1
}

if step "plain build" scripts/build.sh build; then
  tests "tests (plain build)" build --output-on-failure -j"$(nproc)" -LE 'vm|dfu-util' "$@"
  tests "dfu-util against the simulated devices (plain build)" build --output-on-failure -L dfu-util "$@"
  # Each scenario's account, the guest kernel's included.
  tests "guest tests (real kernel, udev and libusb under QEMU)" build --verbose -L vm "$@"
fi

if step "sanitized build" scripts/build.sh build-asan -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug; then
  tests "tests (AddressSanitizer + UndefinedBehaviorSanitizer)" build-asan --output-on-failure -j"$(nproc)" -LE vm "$@"
fi

# The fuzz tree is instrumented throughout, so only its fuzz targets are built.
build_fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DBUILD_TESTING=OFF \
    -DBUILD_FUZZING=ON -DFUZZ_SECONDS="${FUZZ_SECONDS:-20}" >/dev/null &&
    cmake --build build-fuzz -j"$(nproc)" --target fuzzers
}
if step "fuzz build" build_fuzz; then
  tests "fuzz targets (libFuzzer, seed corpora, then ${FUZZ_SECONDS:-20} s of mutation each)" build-fuzz \
    --output-on-failure -j"$(nproc)" -L fuzz "$@"
fi

if step "Windows build" scripts/build-windows.sh build-win; then
  tests "Windows programs and tests under wine" build-win --output-on-failure -j"$(nproc)" -L wine "$@"
fi

if [ ${#failed[@]} -gt 0 ]; then
  if [ -s "$why" ]; then
    echo "== why the failed tests failed (their own words, at most 30 lines each) ==" >&2
    cat "$why" >&2
  fi
  echo "== failed ==" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "== all tiers passed =="
