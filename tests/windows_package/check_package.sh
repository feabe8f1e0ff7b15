#!/bin/bash
# check_package.sh make|zip|install|signed: the Windows package of this build.
#   make     cpack makes the ZIP and the installer into WORK.
#   zip      the ZIP holds exactly FILES below its top folder PACKAGE, text files with CR LF,
#            and its header and import library build a program that runs with its DLLs.
#   install  the installer, run silently, installs FILES (and the uninstaller) into Program
#            Files\Tarnwell, registers its uninstaller and Start-menu shortcuts; twcmd.exe
#            runs from there; the uninstaller removes it all. Then the same into a folder
#            named with /D=; an upgrade over that install goes into the same folder and
#            leaves no second uninstaller, and uninstalling leaves no Tarnwell registry key.
#   signed   with a certificate in the environment (TARNWELL_SIGN_PKCS12, and its issuer in
#            TARNWELL_SIGN_CA), every program and DLL of the ZIP and the installer carry a
#            valid Authenticode signature; without one the test is skipped (exit 77).
# The registration passes PACKAGE_CONFIG, WORK, PACKAGE, VERSION, FILES, VANDREL (Vandrel's
# file name, empty when the tree has none), WINE_PREFIX, CC and CONSUMER in the environment.
set -u
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
finish() {
  if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
  echo "ok"
  exit 0
}
zip=$WORK/$PACKAGE.zip
installer=$WORK/$PACKAGE.exe
expected=$(tr ' ' '\n' <<<"$FILES" | sed '/^$/d' | sort)

# Programs run as wine_run.sh runs them, and without winemenubuilder, which would turn the
# installer's shortcuts into menu entries in the home folder of whoever runs the tests.
wine() {
  WINEPREFIX=$WINE_PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d" \
    DISPLAY='' WAYLAND_DISPLAY='' /usr/lib/wine/wine64 "$@"
}
# files_in DIR: the files below DIR, relative to it, sorted.
files_in() { (cd "$1" && find . -type f -printf '%P\n' | sort); }

case $1 in
make)
  rm -rf "$WORK"
  mkdir -p "$WORK"
  cpack --config "$PACKAGE_CONFIG" -B "$WORK" >"$WORK/cpack.log" 2>&1 ||
    { cat "$WORK/cpack.log"; fail "cpack failed"; finish; }
  for package in "$zip" "$installer"; do
    [ -f "$package" ] || fail "cpack made no $(basename "$package"): $(ls "$WORK")"
  done
  ;;

zip)
  tree=$WORK/zip
  rm -rf "$tree"
  mkdir -p "$tree"
  (cd "$tree" && cmake -E tar xf "$zip") || { fail "cannot unpack $zip"; finish; }
  [ "$(ls "$tree")" = "$PACKAGE" ] || fail "the ZIP's top folder is not $PACKAGE alone: $(ls "$tree")"
  top=$tree/$PACKAGE
  held=$(files_in "$top")
  [ "$held" = "$expected" ] || fail "the ZIP holds:"$'\n'"$held"$'\n'"instead of:"$'\n'"$expected"
  for text in LICENSE.txt LICENSE-libusb.txt README-WINDOWS.txt; do
    [ -s "$top/$text" ] || { fail "$text is missing or empty"; continue; }
    # Every line ends in CR LF: no LF without its CR.
    tr -d '\r' <"$top/$text" | cmp -s - "$top/$text" && fail "$text has no CR LF line ends"
    lf=$(tr -cd '\n' <"$top/$text" | wc -c) crlf=$(grep -c $'\r$' "$top/$text")
    [ "$lf" -eq "$crlf" ] || fail "$text: $crlf of $lf lines end in CR LF"
  done
  grep -q "Tarnwell $VERSION for 64-bit Windows" "$top/README-WINDOWS.txt" ||
    fail "README-WINDOWS.txt does not name version $VERSION"
  grep -q WinUSB "$top/README-WINDOWS.txt" || fail "README-WINDOWS.txt says nothing of WinUSB"
  # The stripped programs carry no DWARF sections.
  for binary in "$top"/bin/*.exe "$top"/bin/*.dll; do
    x86_64-w64-mingw32-objdump -h "$binary" | grep -q '\.debug_' && fail "$(basename "$binary") is not stripped"
  done
  # A program of one's own, built from the package's header and import library alone, runs
  # with the package's DLLs beside it.
  "$CC" -std=c17 -Wall -Werror -I"$top/include" "$CONSUMER" "$top/lib/libtw.dll.a" -o "$top/bin/consumer.exe" ||
    fail "a program does not build against include/libtw.h and lib/libtw.dll.a"
  if [ -f "$top/bin/consumer.exe" ]; then
    wine "$top/bin/consumer.exe" </dev/null || fail "the program built against the package does not run (status $?)"
  fi
  ;;

install)
  # check_install DIR WINDOWS_DIR: the installer, run with ARGS, installed the package into
  # DIR (WINDOWS_DIR as Windows names it) and it works from there; its uninstaller then removes it.
  check_install() {
    local dir=$1 windows_dir=$2
    local key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwell'
    local menu="$WINE_PREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarnwell"
    local held want output status
    held=$(files_in "$dir")
    want=$(sort <<<"$expected"$'\n'"Uninstall.exe")
    [ "$held" = "$want" ] || fail "$windows_dir holds:"$'\n'"$held"$'\n'"instead of:"$'\n'"$want"
    # Registered where Windows lists installed programs, in the 64-bit registry.
    output=$(wine reg query "$key" /v UninstallString </dev/null | tr -d '\r')
    grep -qF "\"$windows_dir\\Uninstall.exe\"" <<<"$output" ||
      fail "no uninstaller of $windows_dir under $key: $output"
    [ -f "$menu/Uninstall.lnk" ] || fail "no Start-menu shortcut Uninstall.lnk"
    if [ -n "$VANDREL" ]; then
      [ -f "$menu/Vandrel.lnk" ] || fail "no Start-menu shortcut Vandrel.lnk"
    fi
    # twcmd.exe finds libtw.dll and libusb-1.0.dll beside it and prints its usage.
    output=$(wine "$dir/bin/twcmd.exe" </dev/null)
    status=$?
    output=${output//$'\r'/}
    [ "$status" -eq 0 ] || fail "the installed twcmd.exe exits with $status"
    grep -qxF 'Usage: tw <cmd> [<index>|<sn>] [args] [vars] [options]' <<<"$output" &&
      grep -qxF 'getver           display versions' <<<"$output" ||
      fail "the installed twcmd.exe prints:"$'\n'"$output"

    # The uninstaller copies itself away, starts the copy and returns at once: wait for the copy.
    wine "$dir/Uninstall.exe" /S </dev/null || fail "the uninstaller exits with $?"
    for _ in $(seq 150); do
      [ -e "$dir" ] || [ -e "$menu" ] || break
      sleep 0.2
    done
    [ -e "$dir" ] && fail "the uninstaller left in $windows_dir:"$'\n'"$(cd "$dir" && find . | sort)"
    [ -e "$menu" ] && fail "the uninstaller left the Start-menu folder: $(ls "$menu")"
    wine reg query "$key" </dev/null >/dev/null 2>&1 && fail "the uninstaller left $key"
    wine reg query 'HKLM\Software\Tarnwell' </dev/null >/dev/null 2>&1 && fail "the uninstaller left HKLM\Software\Tarnwell"
  }

  # The default folder: Program Files\Tarnwell, the 64-bit one.
  wine "$installer" /S </dev/null || fail "the installer exits with $?"
  check_install "$WINE_PREFIX/drive_c/Program Files/Tarnwell" 'C:\Program Files\Tarnwell'
  # A folder of one's own. NSIS takes /D= only unquoted, and wine quotes an argument with a
  # space, so the name has none.
  wine "$installer" /S '/D=C:\Tools\Tarnwell' </dev/null || fail "the installer with /D= exits with $?"
  check_install "$WINE_PREFIX/drive_c/Tools/Tarnwell" 'C:\Tools\Tarnwell'
  rm -rf "$WINE_PREFIX/drive_c/Tools"
  # An upgrade over an install in a folder of one's own: the installer run again without /D=
  # goes into that folder, not into Program Files, and leaves one uninstaller, the new one.
  wine "$installer" /S '/D=C:\Tools\Tarnwell' </dev/null || fail "the first installer exits with $?"
  wine "$installer" /S </dev/null || fail "the upgrading installer exits with $?"
  [ -e "$WINE_PREFIX/drive_c/Program Files/Tarnwell" ] &&
    fail "the upgrade installed into Program Files:"$'\n'"$(files_in "$WINE_PREFIX/drive_c/Program Files/Tarnwell")"
  orphans=$(find "$WINE_PREFIX/drive_c" -iname 'Uninstall.exe' -ipath '*tarnwell*' | grep -v '/Tools/Tarnwell/Uninstall.exe$')
  [ -z "$orphans" ] || fail "the upgrade left another uninstaller: $orphans"
  check_install "$WINE_PREFIX/drive_c/Tools/Tarnwell" 'C:\Tools\Tarnwell'
  rm -rf "$WINE_PREFIX/drive_c/Tools" "$WINE_PREFIX/drive_c/Program Files/Tarnwell"
  ;;

signed)
  if [ -z "${TARNWELL_SIGN_PKCS12:-}" ]; then
    echo "no certificate in TARNWELL_SIGN_PKCS12: the build is unsigned"
    exit 77
  fi
  tree=$WORK/signed
  rm -rf "$tree"
  mkdir -p "$tree"
  (cd "$tree" && cmake -E tar xf "$zip") || { fail "cannot unpack $zip"; finish; }
  ca=()
  [ -z "${TARNWELL_SIGN_CA:-}" ] || ca=(-CAfile "$TARNWELL_SIGN_CA")
  for binary in "$tree/$PACKAGE"/bin/*.exe "$tree/$PACKAGE"/bin/*.dll "$installer"; do
    osslsigncode verify "${ca[@]}" -in "$binary" >"$WORK/verify.log" 2>&1 ||
      { cat "$WORK/verify.log"; fail "$(basename "$binary") has no valid signature"; }
  done
  ;;
esac
finish
