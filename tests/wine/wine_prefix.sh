#!/bin/sh
# wine_prefix.sh PREFIX start|stop [--display]: a fresh wine prefix for one test run, with a
# wineserver that stays up between the tests' programs, so that each starts in about 0.1 s
# instead of one or two. stop ends that server. With --display the prefix is made on the X
# server in $DISPLAY, so that its programs can show windows.
set -eu
prefix=$1
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
[ "${3:-}" = --display ] || unset DISPLAY WAYLAND_DISPLAY
server=/usr/lib/wine/wineserver
wine=/usr/lib/wine/wine64
# The server and the programs wine starts in the background must not hold ctest's output
# pipes open, or ctest would wait for them.
exec </dev/null >/dev/null
"$server" -k 2>/dev/null || true
[ "$2" = stop ] && exit 0

rm -rf "$prefix"
# Persistent from the start: the services that wineboot starts stay up with the server, and
# hold no pipe of a test's program, since they were started here.
mkdir -p "$prefix"
"$server" -p 2>/dev/null
"$wine" wineboot --init 2>/dev/null
# Monospaced text (for the dialog to come): "Courier New" is not installed on Debian.
"$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Courier New' /t REG_SZ /d 'Liberation Mono' /f
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
