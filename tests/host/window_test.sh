#!/usr/bin/env bash
# Window tests of the desktop program under Xvfb and a private session bus:
#  1. it starts and shows the page from its embedded assets (screenshot in $OUT),
#  2. a second start exits and brings the first forward; one process remains,
#  3. a close that the page answers with "hide" (close behaviour "hintergrund") keeps it running,
#  4. without a close handler in the page, closing the window ends the program.
# Usage: tests/host/window_test.sh [build dir]   (prints "N passed, N failed")
set -uo pipefail
. "$(dirname "$0")/common.sh" "$@"
B=${1:-${KT_BUILD_DIR:-$ROOT/build}}/host

need_files "$B/kontorra-desktop" "$B/kontorra-desktop-probe" "$B/kt-host-xclose"
need_cmds Xvfb import xwininfo

start_display

alive() { kill -0 "$1" 2>/dev/null; }
count() { pgrep -c -x "$1" 2>/dev/null || echo 0; }

# 1. start-up with the embedded page
"$B/kontorra-desktop" >"$OUT/first.log" 2>&1 &
P=$!
if wait_state IsViewable 30; then ok "window shown"; else bad "window shown"; fi
# The page paints its own content over the #09090B window: many colours, not one flat fill. Under
# load the page may take a while (it waits for the default instance before it shows anything).
painted=0
for _ in $(seq 60); do
  shot desktop.png
  painted=$(colours desktop.png)
  [ "${painted:-0}" -gt 20 ] && break
  sleep 1
done
if [ "${painted:-0}" -gt 20 ]; then ok "page painted ($painted colours)"; else bad "page painted ($painted colours)"; fi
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
