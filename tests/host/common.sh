# Shared set-up of the desktop tests, sourced by window_test.sh, update_test.sh and live_test.sh:
#   . "$(dirname "$0")/common.sh" "$@"
# Re-runs the calling script inside a private session bus, sets ROOT and OUT, the ok/bad/fatal
# counters and the window helpers. start_display starts Xvfb with private XDG directories in $W;
# a script that needs more cleanup defines cleanup_hook, which runs before Xvfb is stopped.

# The single-instance hand-over goes over the session bus; a private bus keeps runs apart.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -z "${KT_HOST_INNER:-}" ]; then
  export KT_HOST_INNER=1
  exec dbus-run-session -- "$0" "$@" 2>/dev/null
fi

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
OUT=${KT_HOST_SHOTS:-$ROOT/tests/host/out}
mkdir -p "$OUT"

passed=0 failed=0
ok() { echo "ok   $1"; passed=$((passed + 1)); }
bad() { echo "FAIL $1"; failed=$((failed + 1)); }
fatal() { echo "FAIL $1"; echo "$passed passed, $((failed + 1)) failed"; exit 1; }
need_cmds() { local c; for c; do command -v "$c" >/dev/null || fatal "missing $c"; done; }
need_files() { local f; for f; do [ -x "$f" ] || fatal "missing $f"; done; }

XVFB="" W=""
kt_cleanup() {
  declare -F cleanup_hook >/dev/null && cleanup_hook
  [ -n "$XVFB" ] && kill "$XVFB" 2>/dev/null
  [ -n "$W" ] && rm -rf "$W"
}

# Xvfb on a display nobody holds (a stale lock or socket of an earlier run would make it refuse to
# start), with runtime and config directories under a fresh $W that the exit trap removes.
start_display() {
  local n
  for _ in $(seq 100); do
    n=$((90 + RANDOM % 400))
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
  done
  Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB=$!
  W=$(mktemp -d)
  export DISPLAY=":$n" XDG_RUNTIME_DIR=$W/run XDG_CONFIG_HOME=$W/config
  mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  trap kt_cleanup EXIT
  for _ in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
}

# The main window is titled "Kontorra" with the program's class; the tray fallback shares the title.
main_id() { xwininfo -root -tree 2>/dev/null | awk '/"Kontorra": \("kontorra-desktop/{print $1; exit}'; }
map_state() { local id; id=$(main_id); [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | sed -n 's/.*Map State: //p'; }
wait_state() {  # wait_state <state> <seconds>
  for _ in $(seq $(($2 * 10))); do [ "$(map_state)" = "$1" ] && return 0; sleep 0.1; done
  return 1
}
shot() { import -window root "$OUT/$1"; }
# Distinct colours inside the 1400x900 window area: the page paints many, an empty window one.
colours() { convert "$OUT/$1" -crop 1400x900+0+0 +repage -unique-colors -format '%w' info: 2>/dev/null || echo 0; }
