# Sourced by the scripts that drive the shipped vandrel in a real window. It checks for the
# tools named in $x_tools, makes $work, a folder of the script's own, and starts an X server of
# its own (Xvfb) on a display number that Xvfb picks itself, so that parallel runs never
# collide. At exit the program in $app_pid and the X server are ended, cleanup_more runs (a
# script that leaves more behind defines it), and $work is removed. It also gives wait_for.

for tool in Xvfb ${x_tools:-}; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup-deps.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
xvfb_pid="" app_pid=""
cleanup_more() { :; }
cleanup() {
  # A command that failed outside the script's own checks ended it (set -e) without a word
  # of its own: say which, so that a failure far from here (a CI log) can be told.
  local status=$? command=$BASH_COMMAND
  if [ "$status" -ne 0 ] && [[ $command != exit* ]]; then
    echo "FAIL: the script ended with status $status at \"$command\""
  fi
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  cleanup_more || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3<> "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"

# wait_for SECONDS COMMAND...: runs the command every 50 ms until it succeeds, for at most the
# given seconds; the status is the last run's.
wait_for() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 20))); do
    "$@" && return 0
    sleep 0.05
  done
  "$@"
}
