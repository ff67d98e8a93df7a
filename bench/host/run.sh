#!/usr/bin/env bash
# Start-up time of the desktop program to the first painted page under Xvfb, and resident memory of
# the host process (and of its web processes). Reference in the same run: the same host around the
# one-file probe page (kontorra-desktop-probe), so the ratios show what the real page adds.
# Prints figures; not a pass/fail test.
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
main_id() { xwininfo -root -tree 2>/dev/null | awk -v p="\"Kontorra\": \\\\(\"$1" '$0 ~ p {print $1; exit}'; }
median() { sort -n | awk '{a[NR]=$1} END{if (NR) print a[int((NR+1)/2)]; else print 0}'; }

measure() {  # measure <program> <runs>: one line per run, then "median <mapped> <painted> <host KiB> <web KiB>"
  local prog=$1 m="" p="" h w
  : >"$XDG_RUNTIME_DIR/$prog.runs"
  for i in $(seq "$2"); do
    local t0; t0=$(now)
    "$B/$prog" >/dev/null 2>&1 & local P=$!
    local mapped="" painted=""
    for _ in $(seq 600); do
      if [ -z "$mapped" ] && [ -n "$(main_id "$prog")" ] && xwininfo -id "$(main_id "$prog")" | grep -q IsViewable; then mapped=$(( ($(now) - t0) / 1000000 )); fi
      if [ -n "$mapped" ]; then
        c=$(import -window root -crop 1400x900+0+0 +repage png:- 2>/dev/null | convert - -unique-colors -format '%w' info: 2>/dev/null)
        if [ "${c:-0}" -gt 20 ]; then painted=$(( ($(now) - t0) / 1000000 )); break; fi
      fi
      sleep 0.02
    done
    sleep 2
    h=$(rss $P); w=0
    for c in $(pgrep -P $P); do w=$((w + $(rss $c))); done
    echo "  $prog run $i: window mapped ${mapped:-?} ms, page painted ${painted:-?} ms, RSS host $((h / 1024)) MiB, web processes $((w / 1024)) MiB" >&2
    echo "${mapped:-0} ${painted:-0} $h $w" >>"$XDG_RUNTIME_DIR/$prog.runs"
    kill $P; wait $P 2>/dev/null
    sleep 1
  done
  f="$XDG_RUNTIME_DIR/$prog.runs"
  echo "$(awk '{print $1}' "$f" | median) $(awk '{print $2}' "$f" | median) $(awk '{print $3}' "$f" | median) $(awk '{print $4}' "$f" | median)"
}

# Interleave nothing: the reference runs first, then the program, both in this run.
read -r rm rp rh rw < <(measure kontorra-desktop-probe "$RUNS")
read -r pm pp ph pw < <(measure kontorra-desktop "$RUNS")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }
echo "median of $RUNS runs       program    reference (probe page)   ratio"
printf "window mapped        %7d ms   %7d ms               %s\n" "$pm" "$rm" "$(ratio "$pm" "$rm")"
printf "page painted         %7d ms   %7d ms               %s\n" "$pp" "$rp" "$(ratio "$pp" "$rp")"
printf "RSS host process     %7d MiB  %7d MiB              %s\n" $((ph / 1024)) $((rh / 1024)) "$(ratio "$ph" "$rh")"
printf "RSS web processes    %7d MiB  %7d MiB              %s\n" $((pw / 1024)) $((rw / 1024)) "$(ratio "$pw" "$rw")"
echo "(paint is detected by polling screenshots, so it carries up to ~150 ms of polling delay)"
