#!/bin/sh
# wine_run.sh PREFIX PROGRAM [ARGS...]: runs a Windows program under wine in PREFIX, the
# prefix that wine_prefix.sh made, the same way every time: no wine messages (a WINEDEBUG of
# your own still counts), no install prompts for wine-mono and wine-gecko, no winedbg on a
# crash (so a crash gives the same exit status each time), no menu entries written into the
# home folder, no window.
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
exec /usr/lib/wine/wine64 "$@"
