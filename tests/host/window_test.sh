#!/usr/bin/env bash
# Window tests of the desktop program under Xvfb and a private session bus:
#  1. it starts and shows the page from its embedded assets (screenshot in $OUT),
#  2. a second start exits and brings the first forward; one process remains,
#  3. a close that the page answers with "hide" (close behaviour "hintergrund") keeps it running,
#  4. without a close handler in the page, closing the window ends the program.
# Usage: tests/host/window_test.sh [build dir]   (prints "N passed, N failed")
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
B=${1:-${KT_BUILD_DIR:-$ROOT/build}}/host
OUT=${KT_HOST_SHOTS:-$ROOT/tests/host/out}
mkdir -p "$OUT"

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -z "${KT_HOST_INNER:-}" ]; then
  export KT_HOST_INNER=1
  exec dbus-run-session -- "$0" "$@" 2>/dev/null
fi

for f in kontorra-desktop kontorra-desktop-probe kt-host-xclose; do
  [ -x "$B/$f" ] || { echo "missing $B/$f"; echo "0 passed, 1 failed"; exit 1; }
done
for c in Xvfb import xwininfo; do
  command -v $c >/dev/null || { echo "missing $c"; echo "0 passed, 1 failed"; exit 1; }
done

passed=0 failed=0
ok() { echo "ok   $1"; passed=$((passed + 1)); }
bad() { echo "FAIL $1"; failed=$((failed + 1)); }

# A display nobody holds: a stale lock or socket of an earlier run would make Xvfb refuse to start.
for _ in $(seq 100); do
  n=$((90 + RANDOM % 400))
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
done
D=:$n
Xvfb $D -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
export DISPLAY=$D
export XDG_RUNTIME_DIR=$(mktemp -d) XDG_CONFIG_HOME=$(mktemp -d)
trap 'kill $XVFB 2>/dev/null; rm -rf "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"' EXIT
for _ in $(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done

# The main window is titled "Kontorra" with the program's class; the tray fallback shares the title.
main_id() { xwininfo -root -tree 2>/dev/null | awk '/"Kontorra": \("kontorra-desktop/{print $1; exit}'; }
map_state() { local id; id=$(main_id); [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | sed -n 's/.*Map State: //p'; }
wait_state() {  # wait_state <state> <seconds>
  for _ in $(seq $(($2 * 10))); do [ "$(map_state)" = "$1" ] && return 0; sleep 0.1; done
  return 1
}
alive() { kill -0 "$1" 2>/dev/null; }
count() { pgrep -c -x "$1" 2>/dev/null || echo 0; }

# 1. start-up with the embedded page
"$B/kontorra-desktop" >"$OUT/first.log" 2>&1 &
P=$!
if wait_state IsViewable 30; then ok "window shown"; else bad "window shown"; fi
# The page paints its own content over the #09090B window: many colours, not one flat fill. Under
# load the page may take a while (it waits for the default instance before it shows anything).
colours=0
for _ in $(seq 60); do
  import -window root "$OUT/desktop.png"
  colours=$(convert "$OUT/desktop.png" -crop 1400x900+0+0 +repage -unique-colors -format '%w' info: 2>/dev/null || echo 0)
  [ "${colours:-0}" -gt 20 ] && break
  sleep 1
done
if [ "${colours:-0}" -gt 20 ]; then ok "page painted ($colours colours)"; else bad "page painted ($colours colours)"; fi
size=$(xwininfo -id "$(main_id)" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w"x"h}')
[ "$size" = "1400x900" ] && ok "inner size 1400x900" || bad "inner size $size"

# 2. second start hands over and exits
timeout 20 "$B/kontorra-desktop" --ignored arg >"$OUT/second.log" 2>&1
rc=$?
[ $rc = 0 ] && ok "second start exits 0" || bad "second start exits ($rc)"
[ "$(count kontorra-deskto)" = 1 ] && alive $P && ok "one process remains" || bad "one process remains"

# 4. no close handler in the page: the close button ends the program
"$B/kt-host-xclose" "$(main_id)"
for _ in $(seq 100); do alive $P || break; sleep 0.1; done
if alive $P; then bad "close ends the program"; kill $P; else wait $P; rc=$?; [ $rc = 0 ] && ok "close ends the program" || bad "close ends the program (rc $rc)"; fi

# 3. probe page with a close handler that hides (close behaviour "hintergrund")
"$B/kontorra-desktop-probe" >"$OUT/probe.log" 2>&1 &
P=$!
wait_state IsViewable 30 || bad "probe window shown"
sleep 5  # the probe registers its close handler once loaded
import -window root "$OUT/probe.png"
# The page cannot call what the permission set refuses, nor open a file through the opener.
for _ in $(seq 100); do grep -q "kt-probe .*bereit" "$OUT/probe.log" && break; sleep 0.1; done
if grep -q "kt-probe .*set_title: Nicht erlaubt: plugin:window|set_title.*file: abgelehnt" "$OUT/probe.log"; then
  ok "refused operations stay refused"
else
  bad "refused operations stay refused: $(grep kt-probe "$OUT/probe.log" | head -1)"
fi
"$B/kt-host-xclose" "$(main_id)"
if wait_state IsUnMapped 10 && alive $P; then ok "close with hintergrund hides, process keeps running"; else bad "close with hintergrund hides ($(map_state))"; fi
sleep 1
alive $P && ok "still running after hide" || bad "still running after hide"
timeout 20 "$B/kontorra-desktop-probe" >/dev/null 2>&1
if wait_state IsViewable 10; then ok "second start brings the hidden window back"; else bad "second start brings the hidden window back"; fi
[ "$(count kontorra-deskto)" = 1 ] && ok "one probe process remains" || bad "one probe process remains"
kill $P 2>/dev/null; wait $P 2>/dev/null

# fatal start message without a display
out=$(DISPLAY= WAYLAND_DISPLAY= "$B/kontorra-desktop" 2>&1 >/dev/null); rc=$?
case "$out" in "Das Programm konnte nicht gestartet werden: "*) [ $rc != 0 ] && ok "fatal start message" || bad "fatal rc";; *) bad "fatal start message: $out";; esac

echo "screenshots: $OUT/desktop.png $OUT/probe.png"
echo "$passed passed, $failed failed"
[ $failed = 0 ]
