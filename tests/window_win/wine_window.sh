# Sourced by the scripts that drive Vandrel.exe under wine in a real window (its tests, and
# bench/wine_bar_bench.sh). It starts the X server of tests/window/x_session.sh (with the tools
# in $x_tools, and wine), makes a wine prefix of the run's own on that display
# (tests/wine/wine_prefix.sh), and sets wine up as a Windows desktop looks to the program:
# wine draws the caption and the frame itself, as there is no window manager, and without a
# theme the controls have the classic look that a program without a common-controls manifest
# has on Windows (wine's one comctl32 would draw them themed): the bar in segments.
#
# It gives $wine, $title (the window's title, from Vandrel.exe's version block), and helpers
# that read the window through dialog_probe.exe, whose path the caller has in $probe:
#   probe [TITLE [close]]      reads the window (TITLE, Vandrel's by default) into $work/probe.txt
#   centre ID [CLASS]          the centre of control ID (of CLASS, where several share the ID)
#   click ID [TITLE [CLASS]]   reads the window, then clicks that control
#   enabled ID, disabled ID    whether the control is enabled, read afresh
#   ended                      whether the program in $app_pid has ended
#   fail TEXT                  says why, shows the window as last read and the program's output, exits 1

here=$(dirname "${BASH_SOURCE[0]}")
x_tools="${x_tools:-} wine"
. "$here/../window/x_session.sh"

fail() {
  echo "FAIL: $*"
  [ -f "$work/probe.txt" ] && { echo "--- the window as last read"; cat "$work/probe.txt"; }
  [ -f "$work/vandrel.log" ] && { echo "--- Vandrel's output"; cat "$work/vandrel.log"; }
  [ -f "$work/debug.txt" ] && { echo "--- the debugger output"; cat "$work/debug.txt"; }
  exit 1
}

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
wine=/usr/lib/wine/wine64 prefix_tool="$here/../wine/wine_prefix.sh"
cleanup_more() { "$prefix_tool" "$WINEPREFIX" stop; }
"$prefix_tool" "$WINEPREFIX" start --display
"$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\ThemeManager' /v ThemeActive /t REG_SZ /d 0 /f >/dev/null 2>&1

title="Heliomar FW Updater v1.1.6"
# The probe's lines end in CR LF, as a Windows console writes them.
probe() { "$wine" "$probe" "${1:-$title}" "${@:2}" 2>&1 | tr -d '\r' >"$work/probe.txt"; }
centre() {
  awk -v id="$1" -v class="${2:-}" '$1 == "control" && $2 == id && (class == "" || $3 == class) {
    print int(($6 + $8) / 2), int(($7 + $9) / 2); exit }' "$work/probe.txt"
}
click() { probe "${2:-$title}" && xdotool mousemove $(centre "$1" "${3:-}") click 1; }
enabled() { probe && awk -v id="$1" '$1 == "control" && $2 == id { exit $5 != 1 }' "$work/probe.txt"; }
disabled() { probe && awk -v id="$1" '$1 == "control" && $2 == id { exit $5 != 0 }' "$work/probe.txt"; }
ended() { ! kill -0 "$app_pid" 2>/dev/null; }
