#!/usr/bin/env bash
# Lays out the C and C++ sources as .clang-format says: scripts/format.sh [--check] [FILE...]
# Without files, every tracked source; with --check, nothing is written and the files that
# would change are listed (status 1 when there are any). Needs clang-format (Debian package
# clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is not installed (Debian package clang-format)" >&2; exit 2; }
check=false
if [ "${1:-}" = --check ]; then check=true; shift; fi
if [ $# -eq 0 ]; then
  mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
else
  # Only C and C++ sources: clang-format would lay out a shell script as if it were C++.
  files=()
  for file in "$@"; do
    case $file in
      *.c | *.cpp | *.h) files+=("$file") ;;
      *) echo "format.sh: $file is not a C or C++ source; left as it is" >&2 ;;
    esac
  done
fi
[ ${#files[@]} -gt 0 ] || exit 0
if ! $check; then
  exec clang-format -i --style=file "${files[@]}"
fi
unformatted=0
for f in "${files[@]}"; do
  if ! clang-format --style=file "$f" | cmp -s - "$f"; then
    echo "$f"
    unformatted=1
  fi
done
exit $unformatted
