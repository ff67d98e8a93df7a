#!/usr/bin/env bash
# Start-up time of the desktop program to the first painted page under Xvfb, and resident
# memory of the host process (and of its web processes). Prints figures; not a pass/fail test.
# Usage: bench/host/run.sh [build dir] [runs]
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
B=${1:-$ROOT/build}/host
RUNS=${2:-5}
if [ -z "${KT_BENCH_INNER:-}" ]; then export KT_BENCH_INNER=1; exec dbus-run-session -- "$0" "$@" 2>/dev/null; fi
D=:$((500 + RANDOM % 400))
Xvfb $D -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 & XVFB=$!
export DISPLAY=$D XDG_RUNTIME_DIR=$(mktemp -d)
trap 'kill $XVFB 2>/dev/null; rm -rf "$XDG_RUNTIME_DIR"' EXIT
sleep 1
now() { date +%s%N; }
rss() { awk '/VmRSS/{print $2}' /proc/$1/status 2>/dev/null || echo 0; }
main_id() { xwininfo -root -tree 2>/dev/null | awk '/"Kontorra": \("kontorra-desktop/{print $1; exit}'; }
for i in $(seq "$RUNS"); do
  t0=$(now)
  "$B/kontorra-desktop" >/dev/null 2>&1 & P=$!
  mapped=""; painted=""
  for _ in $(seq 600); do
    if [ -z "$mapped" ] && [ -n "$(main_id)" ] && xwininfo -id "$(main_id)" | grep -q IsViewable; then mapped=$(( ($(now) - t0) / 1000000 )); fi
    if [ -n "$mapped" ]; then
      c=$(import -window root -crop 1400x900+0+0 +repage png:- 2>/dev/null | convert - -unique-colors -format '%w' info: 2>/dev/null)
      if [ "${c:-0}" -gt 20 ]; then painted=$(( ($(now) - t0) / 1000000 )); break; fi
    fi
    sleep 0.02
  done
  sleep 2
  host=$(rss $P)
  web=0; for c in $(pgrep -P $P); do web=$((web + $(rss $c))); done
  echo "run $i: window mapped ${mapped:-?} ms, page painted ${painted:-?} ms, RSS host $((host / 1024)) MiB, web processes $((web / 1024)) MiB"
  kill $P; wait $P 2>/dev/null
done
echo "(paint is detected by polling screenshots, so it carries up to ~150 ms of polling delay)"
