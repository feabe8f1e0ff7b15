#!/usr/bin/env bash
# Instructions per block of the image download with the dialog shown (offscreen platform),
# against the bare DNLOAD+GETSTATUS loop on the same simulated device in the same process:
# callgrind counts both, inclusive of everything they call, 1 MiB in 1024-byte blocks with
# no wire time. Counts do not move with the load of a shared machine, as seconds do; the
# difference per block is what the window adds to each block's wire time. A benchmark, not
# a test; about two minutes.
#
# Usage: bench/instructions_bench.sh [BUILD_DIR]   (default: build; needs vandrel_bench, valgrind)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bench=$build/bin/vandrel_bench
[ -x "$bench" ] || { echo "build vandrel_bench in $build first"; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is missing"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

blocks=$(QT_QPA_PLATFORM=offscreen valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
  "$bench" --instructions 2>"$work/valgrind.log" | sed -n 's/^blocks //p')
[ -n "$blocks" ] || { cat "$work/valgrind.log"; exit 1; }
callgrind_annotate --inclusive=yes --threshold=100 "$work/callgrind.out" >"$work/annotate.txt"
# The inclusive count of the one function whose name contains $1.
inclusive() {
  awk -v name="$1" 'index($0, name) && $1 ~ /^[0-9,]+$/ { gsub(",", "", $1); print $1; exit }' "$work/annotate.txt"
}
bare=$(inclusive "bareLoop(") download=$(inclusive "downloadThroughDialog(")
[ -n "$bare" ] && [ -n "$download" ] || { echo "no counts for the two functions"; exit 1; }
awk -v b="$bare" -v d="$download" -v n="$blocks" 'BEGIN {
  printf "instructions per block (1 MiB, 1024-byte blocks, dialog shown, no wire time):\n"
  printf "  bare DNLOAD+GETSTATUS loop   %10.0f\n", b / n
  printf "  download, dialog shown       %10.0f\n", d / n
  printf "  added by the download        %10.0f\n", (d - b) / n
}'
