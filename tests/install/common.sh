# Sourced by the install checks. The test registration passes the layout in the
# environment: BUILD_DIR, STAGE, PREFIX, BINDIR, LIBDIR, INCLUDEDIR, DATADIR, MANDIR,
# UDEV_RULES_DIR (each folder relative to PREFIX unless absolute), LIBTW_FILE (the library's
# file name), LIBTW_VERSION, BUILD_CONFIG (the build type in lower case, empty when none),
# APP_ID, VERSION (the programs').
set -u

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "SKIP: $*"; exit 77; }
# Ends the check: non-zero when any fail was reported.
finish() {
  if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
  echo "ok"
  exit 0
}

# in_prefix DIR: DIR under the install prefix (absolute folders stay as they are).
in_prefix() { case $1 in /*) echo "$1" ;; *) echo "$PREFIX/$1" ;; esac; }
# staged DIR: where DIR of the prefix lies in the staging folder.
staged() { echo "$STAGE$(in_prefix "$1")"; }
