#!/usr/bin/env bash
# The shipped vandrel's settings file, on the road a user takes: the program starts, shows
# its window, and is closed through its window's close box, which writes the image path.
#
# Usage: vandrel_settings_test.sh CASE VANDREL USBSIM_LIB_DIR SCENARIO PROFILE_WRITE WM_CLOSE
#
#   full-disk   the program and its settings file on a small file system with no space
#               left: the settings writer alone and then vandrel's close leave the old
#               file byte for byte and nothing beside it; once there is space again, the
#               close writes the new path and clears what a killed write left
#   fifo        the settings file is a FIFO: the window shows, and the FIFO stays
#   dev-zero    the settings file is a link to /dev/zero: the window shows, the link stays
#   oversized   a 200 MB settings file: the window shows at once, the file stays as it was
#   line-ends   an LF file with one CRLF line, closed with the path it holds: the file is
#               not written again
#   installed   vandrel installed in /usr/local/bin, run by root: the settings file goes to
#               ~/.config/vandrel/, nothing is left beside the program
#
# full-disk and installed mount file systems in a private mount namespace: they need root
# and are skipped (status 77) where no namespace can be made.
set -euo pipefail
case_name=$1 vandrel=$2 simlib=$3 scenario=$4 profile_write=$5 wm_close=$6

skip() { echo "SKIP: $*"; exit 77; }
case $case_name in
full-disk|installed)
  if [ -z "${VANDREL_TEST_NAMESPACE:-}" ]; then
    [ "$(id -u)" -eq 0 ] || skip "mounting a file system of the test's own needs root"
    unshare --mount --propagation private true 2>/dev/null || skip "no mount namespace can be made here"
    VANDREL_TEST_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
  fi ;;
esac

x_tools=xdotool
. "$(dirname "$0")/x_session.sh"
cleanup_more() { mountpoint -q "$work/fs" 2>/dev/null && umount "$work/fs"; }

fail() {
  echo "FAIL: $*"
  [ -f "$work/vandrel.log" ] && { echo "--- vandrel's output"; cat "$work/vandrel.log"; }
  exit 1
}

# vandrel ends normally here: under LeakSanitizer the system libraries' leaks at exit are
# not counted against it.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(dirname "$0")/lsan.supp:print_suppressions=0"

# start PROGRAM: runs that copy of vandrel on the simulated bus and waits at most 20 s for
# its window.
start() {
  (cd "$work" && LD_LIBRARY_PATH="$simlib" USBSIM_SCENARIO="$scenario" exec "$1" >"$work/vandrel.log" 2>&1) &
  app_pid=$!
  window=$(timeout 20 xdotool search --sync --onlyvisible --name "Heliomar FW Updater" | head -n1) ||
    fail "no Vandrel window within 20 s"
  eval "$(xdotool getwindowgeometry --shell "$window")"
}

# type_path PATH: replaces the edit box's text, as the user types it.
type_path() {
  # The edit box spans 7,74 to 277,87 of the template's 360 x 113 dialog units.
  xdotool mousemove --window "$window" $((142 * WIDTH / 360)) $((80 * HEIGHT / 113)) click 1
  xdotool key --window "$window" ctrl+a BackSpace
  xdotool type --window "$window" --delay 20 "$1"
  sleep 0.3
}

# close: the close box, then the program must end by itself within 20 s.
close() {
  "$wm_close" "$window" || fail "the close message could not be sent"
  for _ in $(seq 400); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$app_pid" 2>/dev/null && fail "vandrel did not end when its window was closed"
  local status=0
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" -eq 0 ] || fail "vandrel ended with status $status"
}

# only_files FOLDER NAME...: the folder holds exactly these names.
only_files() {
  local folder=$1; shift
  local have want
  have=$(cd "$folder" && ls -A | sort)
  want=$(printf '%s\n' "$@" | sort)
  [ "$have" = "$want" ] || fail "$folder holds: $(echo $have), expected: $(echo $want)"
}

settings=$'[GENERAL]\r\nFILENAME=/home/user/firmware/update-v1.2.inc\r\n; kept\r\n' # 59 bytes

case $case_name in
full-disk)
  mkdir "$work/fs"
  # Room for the program and its settings file, and not more.
  mount -t tmpfs -o "size=$(( $(stat -c %s "$vandrel") / 1048576 + 2 ))m" tmpfs "$work/fs"
  fs=$work/fs
  cp "$vandrel" "$fs/vandrel"
  printf '%s' "$settings" >"$fs/vandrel.ini"
  cp "$fs/vandrel.ini" "$work/old.ini"
  dd if=/dev/zero of="$fs/filler" bs=4096 2>/dev/null && fail "the file system did not fill up"
  df -h "$fs" | tail -n1

  if "$profile_write" "$fs/vandrel.ini" /srv/firmware/other-image.inc; then
    fail "the writer reported success on a full file system"
  fi
  cmp -s "$work/old.ini" "$fs/vandrel.ini" || fail "the writer changed the settings file: $(od -c "$fs/vandrel.ini" | head -5)"
  only_files "$fs" vandrel vandrel.ini filler
  echo "the writer refused, the settings file is whole and nothing is beside it"

  start "$fs/vandrel"
  type_path /srv/firmware/other-image.inc
  close
  cmp -s "$work/old.ini" "$fs/vandrel.ini" || fail "closing vandrel changed the settings file: $(od -c "$fs/vandrel.ini" | head -5)"
  only_files "$fs" vandrel vandrel.ini filler
  echo "closing vandrel on a full file system left the settings file byte for byte"

  # With space again, the close writes, and clears what a killed write left.
  rm "$fs/filler"
  printf '[GENERAL]\r\nFILENAME=/cut' >"$fs/vandrel.ini.tmp"
  start "$fs/vandrel"
  type_path /srv/firmware/other-image.inc
  close
  [ "$(cat "$fs/vandrel.ini")" = $'[GENERAL]\r\nFILENAME=/srv/firmware/other-image.inc\r\n; kept\r' ] ||
    fail "the close with space did not write the path: $(od -c "$fs/vandrel.ini" | head -5)"
  only_files "$fs" vandrel vandrel.ini
  echo "with space again, the close wrote the path and left nothing beside it"
  ;;
fifo)
  cp "$vandrel" "$work/vandrel"
  mkfifo "$work/vandrel.ini"
  start "$work/vandrel"
  close
  [ -p "$work/vandrel.ini" ] || fail "the FIFO was replaced"
  echo "the window showed and the FIFO was left alone"
  ;;
dev-zero)
  cp "$vandrel" "$work/vandrel"
  ln -s /dev/zero "$work/vandrel.ini"
  start "$work/vandrel"
  close
  [ "$(readlink "$work/vandrel.ini")" = /dev/zero ] || fail "the link to /dev/zero was replaced"
  echo "the window showed and the link to /dev/zero was left alone"
  ;;
oversized)
  cp "$vandrel" "$work/vandrel"
  printf '%s' "$settings" >"$work/vandrel.ini"
  truncate -s 200M "$work/vandrel.ini"
  before=$(stat -c '%i %s %Y' "$work/vandrel.ini")
  started=$SECONDS
  start "$work/vandrel"
  echo "the window showed after $((SECONDS - started)) s"
  close
  [ "$(stat -c '%i %s %Y' "$work/vandrel.ini")" = "$before" ] || fail "the 200 MB file was written"
  cmp -s -n 59 <(printf '%s' "$settings") "$work/vandrel.ini" || fail "the 200 MB file changed"
  echo "the 200 MB file was neither read nor written"
  ;;
line-ends)
  cp "$vandrel" "$work/vandrel"
  printf '; notes\n[GENERAL]\nFILENAME=/srv/fw.inc\r\n\n[other]\nkey=1\n' >"$work/vandrel.ini"
  cp "$work/vandrel.ini" "$work/old.ini"
  before=$(stat -c %i "$work/vandrel.ini")
  start "$work/vandrel"
  close
  cmp -s "$work/old.ini" "$work/vandrel.ini" || fail "the file changed: $(od -c "$work/vandrel.ini" | head -8)"
  [ "$(stat -c %i "$work/vandrel.ini")" = "$before" ] || fail "the file was written again"
  echo "closing with the path the file holds left the file alone"
  ;;
installed)
  mount -t tmpfs tmpfs /usr/local/bin
  cp "$vandrel" /usr/local/bin/vandrel
  export HOME=$work/home
  unset XDG_CONFIG_HOME
  mkdir "$HOME"
  start /usr/local/bin/vandrel
  type_path /srv/firmware/installed.inc
  close
  only_files /usr/local/bin vandrel
  grep -q '^FILENAME=/srv/firmware/installed.inc' "$HOME/.config/vandrel/vandrel.ini" 2>/dev/null ||
    fail "the path is not in ~/.config/vandrel/vandrel.ini"
  echo "the installed program wrote ~/.config/vandrel/vandrel.ini and nothing beside itself"
  ;;
*)
  echo "unknown case $case_name"; exit 2 ;;
esac
echo "1 passed, 0 failed"
