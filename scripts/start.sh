#!/usr/bin/env bash
# Builds and starts a local Kontorra instance: data in ./data, server on 127.0.0.1:54321.
# On a fresh data folder it first creates the instance owner and prints how to sign in.
set -euo pipefail
cd "$(dirname "$0")/.."

DATA_DIR="${KONTORRA_DATA:-data}"
LISTEN="${KONTORRA_LISTEN:-127.0.0.1:54321}"
OWNER_EMAIL="${KONTORRA_OWNER_EMAIL:-inhaber@example.de}"
BIN=build/kontorra-server
# Where the web page runs (e.g. http://localhost:5173): mailed links may then lead back to it.
PAGE_URL="${KONTORRA_PAGE_URL:-}"
PAGE_ARGS=()
if [ -n "$PAGE_URL" ]; then PAGE_ARGS=(--redirect-origin "$PAGE_URL"); fi

scripts/setup.sh
# The page the server serves at its own address.
npm --prefix web run build >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build kontorra-server

if [ ! -f "$DATA_DIR/kontorra.db" ]; then
  mkdir -p "$DATA_DIR"
  chmod 700 "$DATA_DIR"
  echo
  echo "Neue Instanz in $DATA_DIR: Inhaber wird angelegt."
  # The one-time link goes to this terminal only; it is not written to any log.
  LINK_ARGS=()
  if [ -n "$PAGE_URL" ]; then LINK_ARGS=(--redirect-to "$PAGE_URL"); fi
  "$BIN" admin create-owner --data "$DATA_DIR" --listen "$LISTEN" --email "$OWNER_EMAIL" \
    ${PAGE_ARGS[@]+"${PAGE_ARGS[@]}"} ${LINK_ARGS[@]+"${LINK_ARGS[@]}"}
  echo
  echo "Erste Anmeldung: den Link oben im Browser öffnen, ein Passwort setzen und sich dann mit"
  echo "$OWNER_EMAIL und diesem Passwort anmelden. Der Link gilt eine Stunde; danach hilft"
  echo "\"Passwort vergessen\" (die Mail liegt ohne SMTP-Server in $DATA_DIR/outbox, siehe"
  echo "\"$BIN admin outbox --data $DATA_DIR\")."
  echo "Schlüssel für den Client: $BIN admin keys --data $DATA_DIR"
  echo
fi

echo "Kontorra läuft auf http://$LISTEN (im Browser öffnen; Beenden mit Strg+C)."
exec "$BIN" serve --data "$DATA_DIR" --listen "$LISTEN" ${PAGE_ARGS[@]+"${PAGE_ARGS[@]}"}
