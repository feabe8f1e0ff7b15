#!/bin/sh
# wine_prefix.sh PREFIX start|stop [--display]: a fresh wine prefix for one test run, with a
# wineserver that stays up between the tests' programs, so that each starts in about 0.1 s
# instead of one or two. stop ends that server. With --display the prefix is made on the X
# server in $DISPLAY, so that its programs can show windows. What wine says goes to PREFIX.log,
# which start shows when it fails.
set -u
prefix=$1
log=$prefix.log
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
[ "${3:-}" = --display ] || unset DISPLAY WAYLAND_DISPLAY
server=/usr/lib/wine/wineserver
wine=/usr/lib/wine/wine64
# A server that outlives its run (a test killed before it stopped the server) ends by itself
# this long after its last program; no run leaves a gap this long between two programs.
linger=900

# Ends the prefix's server and waits (boundedly) until it has gone: it and the programs it ends
# write into the prefix as they go.
end_server() {
  "$server" -k || true
  timeout 30 "$server" -w || true
}

# The server and the programs wine starts in the background must not hold ctest's output
# pipes open, or ctest would wait for them: everything below writes to the log, and only this
# shell, once they are started, reads it back.
make_prefix() (
  set -e
  exec </dev/null >"$log" 2>&1
  end_server # an earlier run's
  rm -rf "$prefix"
  mkdir -p "$prefix"
  # Persistent from the start: the services that wineboot starts stay up with the server, and
  # hold no pipe of a test's program, since they were started here.
  "$server" -p$linger || {
    # A wineserver knows its prefix by the folder's device and inode, so one that answers
    # for a folder made a moment ago serves a deleted folder whose inode this one reuses: it
    # would run our programs in a prefix that is gone ("could not load kernel32.dll").
    echo "wineserver did not start (status $?): ending a server that may answer for this folder, then again"
    end_server
    "$server" -p$linger
  }
  "$wine" wineboot --init
  # Monospaced text (for the dialog to come): "Courier New" is not installed on Debian.
  "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Courier New' /t REG_SZ /d 'Liberation Mono' /f
  "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
)

case $2 in
stop)
  "$server" -k </dev/null >/dev/null 2>&1
  exit 0
  ;;
start)
  make_prefix
  status=$?
  [ $status -eq 0 ] && exit 0
  echo "FAIL: the wine prefix $prefix was not made (status $status); wine said:"
  cat "$log"
  exit 1
  ;;
esac
echo "usage: wine_prefix.sh PREFIX start|stop [--display]" >&2
exit 64
