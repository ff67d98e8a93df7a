#!/usr/bin/env bash
# REST benchmark: seeds 100,000 invitations (with the roles relation) over 10 workspaces through
# bulk REST inserts, signs in a workspace administrator and measures with wrk (2 threads):
# a 50-row page with one embed, one row by id, a single-row insert, and GET /health as reference.
# Runs on SQLite and then on PostgreSQL (a private cluster from scripts/pg.sh) in the same run and
# prints PostgreSQL's figures as ratios to SQLite's. Not a pass/fail test. Settings: KT_SERVER_BIN,
# KT_BENCH_DURATION (10s), KT_BENCH_CONNECTIONS (16), KT_ROWS (100000), KT_SKIP_BUILD=1,
# KT_BENCH_ENGINES ("sqlite postgres").
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
ENGINES=${KT_BENCH_ENGINES:-sqlite postgres}
if [[ " $ENGINES " == *" postgres "* ]] && [ -z "${KT_PG_CONNINFO:-}" ]; then
  exec bash "$ROOT/scripts/pg.sh" bash "$ROOT/bench/rest/run.sh" "$@"
fi
BIN=${KT_SERVER_BIN:-$ROOT/build/kontorra-server}
DURATION=${KT_BENCH_DURATION:-10s}
CONNS=${KT_BENCH_CONNECTIONS:-16}
export KT_ROWS=${KT_ROWS:-100000}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
command -v wrk >/dev/null || { echo "wrk missing: run scripts/setup.sh" >&2; exit 1; }
if [ -z "${KT_SKIP_BUILD:-}" ] && [ -z "${KT_SERVER_BIN:-}" ]; then
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$ROOT/build" -j2 kontorra-server
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kt-bench.XXXXXX")
SERVER_PID=
PGDB=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  [ -n "$PGDB" ] && psql "$KT_PG_CONNINFO" -qc "DROP DATABASE IF EXISTS $PGDB WITH (FORCE)" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

# Credentials are made up per run; nothing is built in.
rand() { head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9'; }

run() { # engine, name, wrk args…
  local engine=$1 name=$2; shift 2
  wrk -t2 -c"$CONNS" -d"$DURATION" --latency "$@" >"$WORK/$engine-$name.txt"
  local rps p99 errs
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/$engine-$name.txt")
  p99=$(awk '$1=="99%" {v=$2; u=v; sub(/[0-9.]+/,"",u); sub(/[a-z]+$/,"",v);
        if(u=="us") v/=1000; else if(u=="s") v*=1000; else if(u=="m") v*=60000; printf "%.2f", v}' "$WORK/$engine-$name.txt")
  errs=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$WORK/$engine-$name.txt")
  echo "$engine $name $rps $p99 ${errs:-0}" >>"$WORK/results"
  # Failed answers mean the figure is not what it claims; show why.
  if [ "${errs:-0}" -gt 0 ]; then
    echo "$engine $name: ${errs} non-2xx answers; from the server log:" >&2
    grep -vE ' (200|201|204) [0-9]+ms$' "$WORK/$engine-server.log" | cut -d' ' -f2- | sort | uniq -c | sort -rn | head -5 >&2 || true
  fi
}

bench_engine() { # sqlite | postgres
  local engine=$1 DATA=$WORK/$1
  local db=()
  if [ "$engine" = postgres ]; then
    PGDB=kt_bench_$$
    psql "$KT_PG_CONNINFO" -qc "CREATE DATABASE $PGDB" >/dev/null
    db=(--database "$KT_PG_CONNINFO dbname=$PGDB")
  fi
  local OWNER_EMAIL=inhaber@bench.test OWNER_PW MEMBER_EMAIL=admin@bench.test MEMBER_PW
  OWNER_PW=$(rand)
  MEMBER_PW=$(rand)
  mkdir -p "$DATA"
  "$BIN" admin create-owner --data "$DATA" "${db[@]}" --email "$OWNER_EMAIL" --password "$OWNER_PW" >/dev/null
  local ANON PORT URL
  ANON=$("$BIN" admin keys --data "$DATA" "${db[@]}" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).anon_key))')
  PORT=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
  URL=http://127.0.0.1:$PORT

  "$BIN" serve --data "$DATA" "${db[@]}" --listen "127.0.0.1:$PORT" >"$WORK/$engine-server.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 1 200); do
    curl -fs "$URL/health" >/dev/null 2>&1 && break
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/$engine-server.log"; exit 1; }
    sleep 0.1
  done

  echo "$engine: seeding $KT_ROWS rows through REST …"
  local SEED
  SEED=$(KT_URL=$URL KT_ANON=$ANON KT_EMAIL=$OWNER_EMAIL KT_PASSWORD=$OWNER_PW node bench/rest/seed.mjs seed)
  field() { node -e "console.log(JSON.parse(process.argv[1])[process.argv[2]])" "$SEED" "$1"; }
  local WS ROLE ROW TOKEN
  WS=$(field workspace_id); ROLE=$(field role_id); ROW=$(field invitation_id)
  echo "$engine: seeded in $(field seconds) s"

  "$BIN" admin add-member --data "$DATA" "${db[@]}" --workspace "$WS" --email "$MEMBER_EMAIL" --role admin --password "$MEMBER_PW" >/dev/null
  TOKEN=$(KT_URL=$URL KT_ANON=$ANON KT_EMAIL=$MEMBER_EMAIL KT_PASSWORD=$MEMBER_PW node bench/rest/seed.mjs token)

  local PAGE="/rest/v1/invitations?select=id,email,expires_at,rolle:roles(key,name)&workspace_id=eq.$WS&order=expires_at.desc&limit=50"
  local ONE="/rest/v1/invitations?select=*&id=eq.$ROW"
  local H=(-H "apikey: $ANON" -H "Authorization: Bearer $TOKEN")

  # The measured requests must return what they claim, or the numbers mean nothing.
  local n
  n=$(curl -fs "${H[@]}" "$URL$PAGE" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const r=JSON.parse(s);console.log(r.length===50&&r[0].rolle&&r[0].rolle.key?50:0)})')
  [ "$n" = 50 ] || { echo "$engine: page query does not return 50 rows with the embed" >&2; exit 1; }

  run "$engine" health "$URL/health"
  run "$engine" page "${H[@]}" "$URL$PAGE"
  run "$engine" by_id "${H[@]}" "$URL$ONE"
  KT_WS=$WS KT_ROLE=$ROLE KT_ANON=$ANON KT_TOKEN=$TOKEN KT_STAMP=$(date +%s) run "$engine" insert -s bench/rest/insert.lua "$URL"

  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}

for e in $ENGINES; do bench_engine "$e"; done

echo
echo "wrk: 2 threads, $CONNS connections, $DURATION each; $KT_ROWS rows over 10 workspaces; load before: $LOAD_BEFORE"
echo "load now: $(cut -d' ' -f1-3 /proc/loadavg)"
awk '$2=="health" {base_rps[$1]=$3; base_p99[$1]=$4}
     {rps[$1 " " $2]=$3; p99[$1 " " $2]=$4; errs[$1 " " $2]=$5; if (!($1 in seen)) {seen[$1]=1; order[++n]=$1}}
     END {
       for (i = 1; i <= n; i++) {
         e = order[i]
         printf "%s\n", e
         split("health page by_id insert", names, " ")
         for (j = 1; j <= 4; j++) {
           k = e " " names[j]
           printf "  %-8s %10.0f req/s  p99 %8.2f ms  %6.3f× req/s of /health  p99 %6.1f× of /health%s\n",
             names[j], rps[k], p99[k], rps[k]/base_rps[e], (p99[k]>0 && base_p99[e]>0 ? p99[k]/base_p99[e] : 0),
             (errs[k]>0 ? "  (" errs[k] " non-2xx!)" : "")
         }
       }
       if (("sqlite" in seen) && ("postgres" in seen)) {
         printf "postgres / sqlite (req/s; each also relative to its own /health)\n"
         for (j = 1; j <= 4; j++) {
           a = "sqlite " names[j]; b = "postgres " names[j]
           printf "  %-8s %6.3f×   normalised %6.3f×\n", names[j], rps[b]/rps[a],
             (rps[b]/base_rps["postgres"]) / (rps[a]/base_rps["sqlite"])
         }
       }
     }' "$WORK/results"
