#!/usr/bin/env bash
# Update test of the desktop program against a local HTTP server on 127.0.0.1, under Xvfb:
#  1. a package signed with the build's key is installed and the program restarts into it,
#  2. a package signed with another key is refused with the updater's message; the old program
#     keeps running and stays on disk,
#  3. a package whose bytes do not match its signature is refused as well.
# The update endpoint and public key are build settings, so the test configures its own build
# directory (<build dir>/host-update) once, with keys made by minisign; later runs reuse it.
# The newer versions are the same program with its version string changed.
# Usage: tests/host/update_test.sh [build dir]   (prints "N passed, N failed")
set -uo pipefail
. "$(dirname "$0")/common.sh" "$@"
BUILD=$(cd "${1:-${KT_BUILD_DIR:-$ROOT/build}}" && pwd)
UB=$BUILD/host-update
mkdir -p "$UB/keys"

need_cmds minisign python3 Xvfb xwininfo cmake ninja perl sha256sum

# Keys and port, made once per test build directory (the public key is compiled in).
K=$UB/keys
if [ ! -s "$K/a.key" ] || [ ! -s "$K/b.key" ] || [ ! -s "$K/port" ]; then
  rm -f "$K"/*
  minisign -G -W -f -p "$K/a.pub" -s "$K/a.key" >/dev/null 2>&1 || fatal "minisign -G"
  minisign -G -W -f -p "$K/b.pub" -s "$K/b.key" >/dev/null 2>&1 || fatal "minisign -G"
  echo $((20000 + RANDOM % 30000)) >"$K/port"
fi
PORT=$(cat "$K/port")
PUB=$(base64 -w0 "$K/a.pub")
if [ ! -f "$UB/build.ninja" ] || ! grep -q "KT_HOST_UPDATE_PUBKEY:STRING=$PUB" "$UB/CMakeCache.txt"; then
  cmake -S "$ROOT" -B "$UB" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKT_HOST_UPDATE_ENDPOINT="http://127.0.0.1:$PORT/latest.json" -DKT_HOST_UPDATE_PUBKEY="$PUB" \
    -DKT_HOST_APP_ID=de.kontorra.updatetest.kontorra >"$OUT/update-cmake.log" 2>&1 || fatal "configure (see $OUT/update-cmake.log)"
fi
export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
nice ninja -C "$UB" -j2 kontorra-desktop-probe >"$OUT/update-build.log" 2>&1 || fatal "build (see $OUT/update-build.log)"

P="" HTTPD=""
cleanup_hook() {
  [ -n "$P" ] && kill "$P" 2>/dev/null
  [ -n "$HTTPD" ] && kill "$HTTPD" 2>/dev/null
}
start_display
mkdir -p "$W/app" "$W/srv"

python3 -m http.server "$PORT" --bind 127.0.0.1 --directory "$W/srv" >"$OUT/update-http.log" 2>&1 &
HTTPD=$!
for _ in $(seq 50); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1)" 2>/dev/null && break; sleep 0.1; done
kill -0 $HTTPD 2>/dev/null || fatal "HTTP server on 127.0.0.1:$PORT"

APP=$W/app/kontorra-desktop-probe
cp "$UB/host/kontorra-desktop-probe" "$APP"
# A newer build: the same program with its version string changed (the program keeps it in one place).
make_version() {  # make_version <version> <out>
  perl -0777 -pe 'BEGIN { $n = 0 } $n += s/0\.8\.94\0/'"$1"'\0/g; END { exit($n == 1 ? 0 : 1) }' "$UB/host/kontorra-desktop-probe" >"$2" \
    && chmod 755 "$2"
}
sign() {  # sign <key> <file>: prints the signature as the manifest carries it
  minisign -S -s "$1" -m "$2" -x "$2.minisig" -t "kontorra-desktop-probe" >/dev/null 2>&1 && base64 -w0 "$2.minisig"
}
make_version 0.8.95 "$W/srv/v95" || fatal "version string not found in the program"
make_version 0.8.96 "$W/srv/v96" || fatal "version string not found in the program"
make_version 0.8.97 "$W/srv/v97" || fatal "version string not found in the program"

LOG=$W/program.log
: >"$OUT/update-program.log"
start() { "$APP" >>"$LOG" 2>&1 & P=$!; }
wait_log() {  # wait_log <text> <seconds>
  for _ in $(seq $(($2 * 10))); do grep -qF -- "$1" "$LOG" && return 0; sleep 0.1; done
  return 1
}
alive() { kill -0 "$P" 2>/dev/null; }
leftovers() { find "$W/app" -name '.kontorra-desktop-probe.update-*' | wc -l; }

# 1. per-platform manifest, package signed with the build's key
cat >"$W/srv/latest.json" <<JSON
{"version": "0.8.95", "notes": "Fehlerbehebungen", "pub_date": "2026-07-26T17:22:34Z",
 "platforms": {"darwin-x86_64": {"url": "http://127.0.0.1:$PORT/nicht-da", "signature": "x"},
               "linux-x86_64": {"url": "http://127.0.0.1:$PORT/v95", "signature": "$(sign "$K/a.key" "$W/srv/v95")"}}}
JSON
start
FIRST=$P
wait_log "kt-probe version 0.8.94" 60 && ok "old program starts (0.8.94)" || bad "old program starts: $(tail -3 "$LOG")"
wait_log "kt-probe update installed 0.8.95" 60 && ok "signed package installed" || bad "signed package installed: $(grep kt-probe "$LOG" | tail -2)"
if wait_log "kt-probe version 0.8.95" 60; then ok "restarted into 0.8.95"; else bad "restarted into 0.8.95"; fi
wait_log "kt-probe update none" 30 && ok "new version finds no further update" || bad "new version finds no further update: $(grep kt-probe "$LOG" | tail -3)"
[ "$(sha256sum <"$APP")" = "$(sha256sum <"$W/srv/v95")" ] && ok "executable on disk is the package" || bad "executable on disk is the package"
{ alive && [ "$(readlink "/proc/$P/exe")" = "$APP" ] && [ "$P" = "$FIRST" ]; } \
  && ok "same process runs the new executable" || bad "same process runs the new executable"
[ "$(pgrep -c -x kontorra-deskto)" = 1 ] && ok "one process" || bad "one process ($(pgrep -c -x kontorra-deskto))"
[ "$(leftovers)" = 0 ] && ok "no temporary file left" || bad "temporary file left"
kill "$P"; wait "$P" 2>/dev/null

# 2. top-level url/signature, signed with another key
cat >"$W/srv/latest.json" <<JSON
{"version": "0.8.96", "notes": "", "pub_date": "2026-08-01T08:00:00Z",
 "url": "http://127.0.0.1:$PORT/v96", "signature": "$(sign "$K/b.key" "$W/srv/v96")"}
JSON
cat "$LOG" >>"$OUT/update-program.log"; : >"$LOG"
start
wait_log "kt-probe update offered 0.8.96" 60 || bad "0.8.96 offered"
if wait_log "kt-probe update error: The signature was created with a different key than the one provided" 60; then
  ok "other key refused with the updater's message"
else
  bad "other key refused: $(grep kt-probe "$LOG" | tail -2)"
fi
sleep 1
alive && ok "old program still runs" || bad "old program still runs"
[ "$(sha256sum <"$APP")" = "$(sha256sum <"$W/srv/v95")" ] && ok "old program unchanged on disk" || bad "old program unchanged on disk"
grep -q "kt-probe version 0.8.96" "$LOG" && bad "no restart into the refused version" || ok "no restart into the refused version"
kill "$P"; wait "$P" 2>/dev/null

# 3. right key, but the package was changed after signing
sig=$(sign "$K/a.key" "$W/srv/v97")
printf 'x' >>"$W/srv/v97"
cat >"$W/srv/latest.json" <<JSON
{"version": "0.8.97", "pub_date": "2026-08-02T08:00:00Z",
 "platforms": {"linux-x86_64": {"url": "http://127.0.0.1:$PORT/v97", "signature": "$sig"}}}
JSON
cat "$LOG" >>"$OUT/update-program.log"; : >"$LOG"
start
if wait_log "kt-probe update error: The signature verification failed" 60; then ok "changed package refused"; else bad "changed package refused: $(grep kt-probe "$LOG" | tail -2)"; fi
sleep 1
{ alive && [ "$(sha256sum <"$APP")" = "$(sha256sum <"$W/srv/v95")" ] && [ "$(leftovers)" = 0 ]; } \
  && ok "old program runs and stays intact" || bad "old program runs and stays intact"
kill "$P"; wait "$P" 2>/dev/null
P=""
cat "$LOG" >>"$OUT/update-program.log"

echo "$passed passed, $failed failed"
[ $failed = 0 ]
