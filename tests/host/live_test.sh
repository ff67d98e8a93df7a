#!/usr/bin/env bash
# The real program against a real server under Xvfb: sign in inside the window, the frame shows, the
# heartbeat through the real bridge reaches device_presence, and with the stored close behaviour
# "hintergrund" a close hides the window while the process keeps running.
# The default instance is a build setting, so the test keeps a server data directory and a build
# directory (<build dir>/host-live) with that instance's address and public key; later runs reuse both.
# Usage: tests/host/live_test.sh [build dir]   (KT_SERVER_BIN overrides <build dir>/kontorra-server)
set -uo pipefail
. "$(dirname "$0")/common.sh" "$@"
BUILD=$(cd "${1:-${KT_BUILD_DIR:-$ROOT/build}}" && pwd)
LB=$BUILD/host-live
SERVER=${KT_SERVER_BIN:-$BUILD/kontorra-server}
mkdir -p "$LB/state"

need_files "$SERVER"
need_cmds Xvfb xwininfo import convert cmake ninja curl python3

S=$LB/state
EMAIL=inhaber@kontorra.test
if [ ! -s "$S/password" ] || [ ! -d "$S/data" ]; then
  rm -rf "$S"/*
  echo "pw-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')" >"$S/password"
  echo $((20000 + RANDOM % 30000)) >"$S/port"
  "$SERVER" admin create-owner --data "$S/data" --email "$EMAIL" --password "$(cat "$S/password")" >/dev/null || fatal "create-owner"
fi
PW=$(cat "$S/password") PORT=$(cat "$S/port")
URL=http://127.0.0.1:$PORT
KEY=$("$SERVER" admin keys --data "$S/data" | python3 -c 'import json,sys; print(json.load(sys.stdin)["anon_key"])') || fatal "keys"
if [ ! -f "$LB/build/build.ninja" ] || ! grep -q "KT_HOST_DEFAULT_INSTANCE_KEY:STRING=$KEY" "$LB/build/CMakeCache.txt" \
   || ! grep -q "KT_HOST_CONSOLE_TO_STDOUT:BOOL=ON" "$LB/build/CMakeCache.txt"; then
  cmake -S "$ROOT" -B "$LB/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKT_HOST_DEFAULT_INSTANCE_URL="$URL" \
    -DKT_HOST_DEFAULT_INSTANCE_KEY="$KEY" -DKT_HOST_LOCAL_INSTANCE_ORIGIN="$URL" \
    -DKT_HOST_APP_ID=de.kontorra.livetest.kontorra -DKT_HOST_CONSOLE_TO_STDOUT=ON >"$OUT/live-cmake.log" 2>&1 || fatal "configure (see $OUT/live-cmake.log)"
fi
export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
nice ninja -C "$LB/build" -j2 kontorra-desktop kt-host-xclose kt-host-xinput >"$OUT/live-build.log" 2>&1 || fatal "build (see $OUT/live-build.log)"
B=$LB/build/host

P="" SRV=""
cleanup_hook() { [ -n "$P" ] && kill "$P" 2>/dev/null; [ -n "$SRV" ] && kill "$SRV" 2>/dev/null; }
start_display
export XDG_DATA_HOME=$W/data XDG_CACHE_HOME=$W/cache
"$SERVER" serve --data "$S/data" --listen "127.0.0.1:$PORT" --public-url "$URL" --allow-origin kontorra://app \
  --redirect-origin kontorra://app --no-access-log >"$OUT/live-server.log" 2>&1 &
SRV=$!
for _ in $(seq 100); do curl -sf "$URL/health" >/dev/null && break; sleep 0.1; done
curl -sf "$URL/health" >/dev/null || fatal "server on $URL"
TOKEN=$(curl -sf -X POST "$URL/auth/v1/token?grant_type=password" -H "apikey: $KEY" -H 'content-type: application/json' \
  -d "{\"email\":\"$EMAIL\",\"password\":\"$PW\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])') || fatal "sign-in over REST"
rest() { curl -s -H "apikey: $KEY" -H "authorization: Bearer $TOKEN" -H 'content-type: application/json' "$@"; }
if [ "$(rest "$URL/rest/v1/workspaces?select=id" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" = 0 ]; then
  rest -X POST "$URL/rest/v1/rpc/create_workspace" -d '{"p_name":"Werkstatt Kühn","p_slug":"werkstatt-kuehn"}' >/dev/null
fi
# Start from "fragen" each run; the test stores "hintergrund" through the dialog.
rest -X POST "$URL/rest/v1/rpc/set_ui_pref" -d '{"p_patch":{"desktop.beimSchliessen":"fragen"}}' >/dev/null
rest -X DELETE "$URL/rest/v1/device_presence?device_key=neq.x" >/dev/null

"$B/kontorra-desktop" >"$OUT/live-program.log" 2>&1 &
P=$!
wait_state IsViewable 30
for _ in $(seq 60); do shot live-signin.png; [ "$(colours live-signin.png)" -gt 20 ] && break; sleep 1; done
sleep 2
ID=$(main_id)
"$B/kt-host-xinput" focus "$ID" key Tab type "$EMAIL" key Tab type "$PW" key Return
presence=""
for _ in $(seq 60); do
  presence=$(rest "$URL/rest/v1/device_presence?select=label,device_key")
  case "$presence" in *Kontorra*) break;; esac
  sleep 1
done
sleep 3
shot live-frame.png
case "$presence" in *"Kontorra auf $(hostname)"*) ok "heartbeat through the real bridge: $presence";; *) bad "heartbeat: $presence";; esac

# Close: the page's dialog (focus on "In den Hintergrund"); back to the box, tick it, forward, choose.
"$B/kt-host-xclose" "$ID"
sleep 3
shot live-close-dialog.png
"$B/kt-host-xinput" focus "$ID" key ISO_Left_Tab key ISO_Left_Tab key space key Tab key Tab key Return
wait_state IsUnMapped 10
[ "$(map_state)" = IsUnMapped ] && kill -0 $P && ok "close dialog hid the window, process runs" || bad "close dialog ($(map_state))"
stored=""
for _ in $(seq 30); do
  stored=$(rest "$URL/rest/v1/profiles?select=ui_prefs" | python3 -c 'import json,sys; r=json.load(sys.stdin); print(r[0]["ui_prefs"].get("desktop.beimSchliessen", "") if r else "")')
  [ "$stored" = hintergrund ] && break
  sleep 0.5
done
[ "$stored" = hintergrund ] && ok "choice stored as hintergrund" || bad "choice stored ($stored)"
# A second start brings the window back; the next close hides it without asking.
timeout 20 "$B/kontorra-desktop" >/dev/null 2>&1
wait_state IsViewable 10
"$B/kt-host-xclose" "$(main_id)"
wait_state IsUnMapped 10
[ "$(map_state)" = IsUnMapped ] && kill -0 $P && ok "next close hides without the dialog" || bad "next close ($(map_state))"
if grep -q "CONSOLE.*ERROR" "$OUT/live-program.log"; then bad "page console errors: $(grep "CONSOLE.*ERROR" "$OUT/live-program.log" | head -2 | cut -c1-200)"; else ok "no console errors"; fi
echo "screenshots: $OUT/live-signin.png $OUT/live-frame.png $OUT/live-close-dialog.png"
echo "$passed passed, $failed failed"
[ $failed = 0 ]
