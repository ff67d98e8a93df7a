#!/usr/bin/env bash
# REST benchmark: seeds 100,000 invitations (with the roles relation) over 10 workspaces through
# bulk REST inserts, signs in a workspace administrator and measures with wrk (2 threads):
# a 50-row page with one embed, one row by id, a single-row insert, and GET /health as reference.
# Not a pass/fail test. Settings: KT_SERVER_BIN, KT_BENCH_DURATION (10s), KT_BENCH_CONNECTIONS (16),
# KT_ROWS (100000), KT_SKIP_BUILD=1.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BIN=${KT_SERVER_BIN:-$ROOT/build/kontorra-server}
DURATION=${KT_BENCH_DURATION:-10s}
CONNS=${KT_BENCH_CONNECTIONS:-16}
export KT_ROWS=${KT_ROWS:-100000}

command -v wrk >/dev/null || { echo "wrk missing: run scripts/setup.sh" >&2; exit 1; }
if [ -z "${KT_SKIP_BUILD:-}" ] && [ -z "${KT_SERVER_BIN:-}" ]; then
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$ROOT/build" -j2 kontorra-server
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kt-bench.XXXXXX")
DATA=$WORK/data
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# Credentials are made up per run; nothing is built in.
rand() { head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9'; }
OWNER_EMAIL=inhaber@bench.test
OWNER_PW=$(rand)
MEMBER_EMAIL=admin@bench.test
MEMBER_PW=$(rand)

mkdir -p "$DATA"
"$BIN" admin create-owner --data "$DATA" --email "$OWNER_EMAIL" --password "$OWNER_PW" >/dev/null
ANON=$("$BIN" admin keys --data "$DATA" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).anon_key))')
PORT=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
URL=http://127.0.0.1:$PORT

"$BIN" serve --data "$DATA" --listen "127.0.0.1:$PORT" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 200); do
  curl -fs "$URL/health" >/dev/null 2>&1 && break
  kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.log"; exit 1; }
  sleep 0.1
done

echo "seeding $KT_ROWS rows through REST …"
SEED=$(KT_URL=$URL KT_ANON=$ANON KT_EMAIL=$OWNER_EMAIL KT_PASSWORD=$OWNER_PW node bench/rest/seed.mjs seed)
field() { node -e "console.log(JSON.parse(process.argv[1])[process.argv[2]])" "$SEED" "$1"; }
WS=$(field workspace_id); ROLE=$(field role_id); ROW=$(field invitation_id)
echo "seeded in $(field seconds) s"

"$BIN" admin add-member --data "$DATA" --workspace "$WS" --email "$MEMBER_EMAIL" --role admin --password "$MEMBER_PW" >/dev/null
TOKEN=$(KT_URL=$URL KT_ANON=$ANON KT_EMAIL=$MEMBER_EMAIL KT_PASSWORD=$MEMBER_PW node bench/rest/seed.mjs token)

PAGE="/rest/v1/invitations?select=id,email,expires_at,rolle:roles(key,name)&workspace_id=eq.$WS&order=expires_at.desc&limit=50"
ONE="/rest/v1/invitations?select=*&id=eq.$ROW"
H=(-H "apikey: $ANON" -H "Authorization: Bearer $TOKEN")

# The measured requests must return what they claim, or the numbers mean nothing.
n=$(curl -fs "${H[@]}" "$URL$PAGE" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const r=JSON.parse(s);console.log(r.length===50&&r[0].rolle&&r[0].rolle.key?50:0)})')
[ "$n" = 50 ] || { echo "page query does not return 50 rows with the embed" >&2; exit 1; }

run() { # name, wrk args…
  local name=$1; shift
  wrk -t2 -c"$CONNS" -d"$DURATION" --latency "$@" >"$WORK/$name.txt"
  local rps p99 errs
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/$name.txt")
  p99=$(awk '$1=="99%" {v=$2; u=v; sub(/[0-9.]+/,"",u); sub(/[a-z]+$/,"",v);
        if(u=="us") v/=1000; else if(u=="s") v*=1000; else if(u=="m") v*=60000; printf "%.2f", v}' "$WORK/$name.txt")
  errs=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$WORK/$name.txt")
  echo "$name $rps $p99 ${errs:-0}" >>"$WORK/results"
}

run health "$URL/health"
run page "${H[@]}" "$URL$PAGE"
run by_id "${H[@]}" "$URL$ONE"
export KT_WS=$WS KT_ROLE=$ROLE KT_ANON=$ANON KT_TOKEN=$TOKEN KT_STAMP=$(date +%s)
run insert -s bench/rest/insert.lua "$URL"

echo
echo "wrk: 2 threads, $CONNS connections, $DURATION each; $KT_ROWS rows over 10 workspaces"
awk 'NR==1 {base_rps=$2; base_p99=$3}
     {printf "%-8s %10.0f req/s  p99 %8.2f ms  %6.3f× req/s of /health  p99 %6.1f× of /health%s\n",
        $1, $2, $3, $2/base_rps, ($3>0 && base_p99>0 ? $3/base_p99 : 0), ($4>0 ? "  (" $4 " non-2xx!)" : "")}' "$WORK/results"
