#!/usr/bin/env bash
# A private, throw-away PostgreSQL cluster for tests.
#
#   scripts/pg.sh CMD [ARGS…]   start a cluster, run CMD with KT_PG_CONNINFO set, stop the cluster
#   scripts/pg.sh               start a cluster, print its conninfo, keep it until interrupted
#
# The cluster lives in a temporary folder, listens on 127.0.0.1 on a free port and on a socket in
# that folder, trusts local connections (nothing else can reach it) and runs without fsync. As root
# it runs as the unprivileged user `postgres` (PostgreSQL refuses to run as root).
set -euo pipefail

PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
[ -x "$PGBIN/initdb" ] || { echo "pg.sh: no PostgreSQL in $PGBIN (run scripts/setup.sh)" >&2; exit 1; }

as_owner=()
if [ "$(id -u)" = 0 ]; then
  id postgres >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin postgres
  as_owner=(runuser -u postgres --)
fi

DIR=$(mktemp -d "${TMPDIR:-/tmp}/kt-pg.XXXXXX")
chmod 755 "$DIR"
[ ${#as_owner[@]} -gt 0 ] && chown postgres: "$DIR"

stop() {
  "${as_owner[@]}" "$PGBIN/pg_ctl" -D "$DIR/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$DIR"
}
trap stop EXIT
trap 'exit 130' INT TERM

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
  echo $((20000 + RANDOM % 20000)))

"${as_owner[@]}" "$PGBIN/initdb" -D "$DIR/data" -U kt -E UTF8 --locale=C.UTF-8 --auth=trust >"$DIR/initdb.log" 2>&1 ||
  { cat "$DIR/initdb.log" >&2; exit 1; }
"${as_owner[@]}" "$PGBIN/pg_ctl" -D "$DIR/data" -l "$DIR/server.log" -w -t 60 \
  -o "-c listen_addresses=127.0.0.1 -p $port -k $DIR -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
  start >/dev/null || { cat "$DIR/server.log" >&2; exit 1; }

export KT_PG_CONNINFO="host=127.0.0.1 port=$port dbname=postgres user=kt"
if [ $# -gt 0 ]; then
  "$@"
else
  echo "$KT_PG_CONNINFO"
  echo "pg.sh: cluster in $DIR; Ctrl-C stops it" >&2
  while sleep 3600; do :; done
fi
