#!/usr/bin/env bash
# Vandrel.exe under wine in a real X window (Xvfb) with the paths a Windows user has, on the
# simulated bus:
#   - names outside the ANSI code page: in a folder named in Greek and Chinese that holds both
#     Ωmega.inc and Omega.inc, "Load Image" takes Ωmega.inc, and the controller installs
#     Ωmega.inc byte for byte, not its look-alike; closing saves the path beside the program
#     (UTF-16, since the code page cannot hold it), and the next start shows it unchanged;
#   - a folder path of more than 260 characters: the title comes from the version block, an
#     image there is installed, and the path is saved (in %APPDATA%\Tarnwell, since the
#     settings file's own path would be too long for the profile functions) and read back,
#     its first 255 characters as the profile functions give them;
#   - installed under Program Files: the settings go to %APPDATA%\Tarnwell\vandrel.ini, none
#     beside the program, and the next start shows the path.
#
# Usage: vandrel_wine_paths_test.sh VANDREL_EXE USBSIM_LIBUSB_DLL DIALOG_PROBE SCENARIO
set -euo pipefail
vandrel=$1 simdll=$2 probe=$3 scenario=$4

x_tools="xdotool iconv"
. "$(dirname "$0")/wine_window.sh"

# The demo scenario, with the image the controller installs written to an ASCII path of the
# test's own: the simulated bus names its files in the ANSI code page.
received="$work/received.bin"
# With forward slashes, which Windows takes as well, so that the JSON text needs no escapes.
received_windows=$("$wine" winepath -w "$received" 2>/dev/null | tr -d '\r' | tr '\\' /)
sed "s|\"imageFile\": *\"[^\"]*\"|\"imageFile\": \"$received_windows\"|" "$scenario" >"$work/scenario.json"
grep -qF '"imageFile": "Z:/' "$work/scenario.json" || fail "the scenario names no imageFile"
scenario=$work/scenario.json

# The edit box's text, as the probe prints it (UTF-8).
path_shown() { probe && awk '$1 == "control" && $2 == 1002' "$work/probe.txt" | cut -d' ' -f10-; }
# The Windows path of a file, on drive Z:, which wine maps to /: winepath cuts long ones.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# start FOLDER: Vandrel.exe of FOLDER, until its window shows.
start() {
  (cd "$1" && USBSIM_SCENARIO="$scenario" exec "$wine" ./Vandrel.exe >"$work/vandrel.log" 2>&1) &
  app_pid=$!
  timeout 60 xdotool search --sync --onlyvisible --name "^$title\$" >/dev/null || fail "no Vandrel window in $1"
  wait_for 10 probe || fail "the probe does not find the window"
}
finish() {
  probe "$title" close
  wait_for 30 ended || fail "the window did not close"
  app_pid=""
}
# update IMAGE: "Update Firmware"; the controller must install IMAGE byte for byte.
update() {
  rm -f "$received"
  wait_for 10 enabled 1004 || fail "Update Firmware is not enabled"
  click 1004
  wait_for 60 cmp -s "$received" "$1" ||
    fail "the controller did not install $(basename "$1")"
  wait_for 10 enabled 1003 || fail "Load Image stays disabled after the download"
}
# The settings file's FILENAME value, in whichever encoding the profile functions wrote it.
remembered() {
  local text
  if [ "$(head -c2 "$1" | od -An -tx1 | tr -d ' ')" = fffe ]; then
    text=$(iconv -f UTF-16 -t UTF-8 "$1")
  else
    text=$(cat "$1")
  fi
  printf '%s\n' "$text" | tr -d '\r' | sed -n 's/^FILENAME=//p'
}
appdata_ini() { find "$WINEPREFIX/drive_c/users" -path '*/Roaming/Tarnwell/vandrel.ini' 2>/dev/null | head -n1; }
app=""

# Names outside the code page, chosen in the file dialog.
app="$work/Ωμέγα 程序"
mkdir -p "$app"
cp "$vandrel" "$app/Vandrel.exe"
cp "$simdll" "$app/libusb-1.0.dll"
head -c 65536 /dev/urandom >"$app/Ωmega.inc"
head -c 65536 /dev/urandom >"$app/Omega.inc"
image=$(winpath "$app/Ωmega.inc")
start "$app"
click 1003
timeout 30 xdotool search --sync --onlyvisible --name '^Open$' >/dev/null || fail "Load Image opened no file dialog"
# The file name box of the Explorer-style dialog (cmb13), then its Open button.
wait_for 10 probe Open settext 1148 "$image" || fail "the file dialog has no file name box"
click 1 Open Button
wait_for 10 eval '[ "$(path_shown)" = "$image" ]' || fail "the edit box shows '$(path_shown)', not '$image'"
update "$app/Ωmega.inc"
echo "Load Image took $image; the controller installed Ωmega.inc, not Omega.inc"
finish
[ -f "$app/vandrel.ini" ] || fail "no vandrel.ini beside the program in a folder named in Greek and Chinese"
[ "$(remembered "$app/vandrel.ini")" = "$image" ] || fail "vandrel.ini holds '$(remembered "$app/vandrel.ini")'"
start "$app"
[ "$(path_shown)" = "$image" ] || fail "the next start shows '$(path_shown)'"
finish
echo "the path was saved beside the program and read back unchanged"

# A folder path of more than 260 characters.
app="$work"
for part in first second third fourth fifth sixth; do app="$app/$(printf "${part}%.0s" {1..10})"; done
mkdir -p "$app"
cp "$vandrel" "$app/Vandrel.exe"
cp "$simdll" "$app/libusb-1.0.dll"
head -c 10000 /dev/urandom >"$app/deep.inc"
image=$(winpath "$app/deep.inc")
[ "${#image}" -gt 260 ] || fail "the test's path has only ${#image} characters"
rm -f "$(appdata_ini)"
start "$app"
probe "$title" settext 1002 "$image" || fail "the edit box cannot be set"
update "$app/deep.inc"
finish
ini=$(appdata_ini)
[ -n "$ini" ] || fail "no settings file in %APPDATA%\\Tarnwell for a program in a folder of ${#image} characters"
[ "$(remembered "$ini")" = "$image" ] || fail "the settings file holds '$(remembered "$ini")'"
start "$app"
# The profile functions give back at most 255 characters of a value, on Windows as here.
[ "$(path_shown)" = "${image:0:255}" ] || fail "the next start shows '$(path_shown)'"
finish
echo "a folder of ${#app} characters: titled, the image installed, its path kept in %APPDATA%\\Tarnwell"

# Installed under Program Files.
rm -f "$(appdata_ini)"
app="$WINEPREFIX/drive_c/Program Files/Tarnwell/bin"
mkdir -p "$app"
cp "$vandrel" "$app/Vandrel.exe"
cp "$simdll" "$app/libusb-1.0.dll"
start "$app"
probe "$title" settext 1002 'C:\images\installed.inc' || fail "the edit box cannot be set"
finish
ini=$(appdata_ini)
[ -n "$ini" ] || fail "an installed Vandrel saved no settings in %APPDATA%\\Tarnwell"
[ "$(remembered "$ini")" = 'C:\images\installed.inc' ] || fail "the settings file holds '$(remembered "$ini")'"
[ ! -e "$app/vandrel.ini" ] || fail "an installed Vandrel wrote vandrel.ini beside itself"
start "$app"
[ "$(path_shown)" = 'C:\images\installed.inc' ] || fail "the next start shows '$(path_shown)'"
finish
echo "installed under Program Files: the path is kept in $(basename "$(dirname "$(dirname "$ini")")")\\Tarnwell\\vandrel.ini"
echo "1 passed, 0 failed"
