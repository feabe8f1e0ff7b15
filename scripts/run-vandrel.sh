#!/usr/bin/env bash
# Sets up, builds and starts Vandrel on this machine's USB devices. Arguments go to vandrel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh --run
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target vandrel
exec build/bin/vandrel "$@"
