#!/usr/bin/env bash
# Sets up, builds and runs every test: C++ unit tests (ctest) and the contract tests
# (official client against a live server). Ends with one line "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${KT_BUILD_DIR:-$ROOT/build}
LOGS=$(mktemp -d "${TMPDIR:-/tmp}/kt-test.XXXXXX")
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
export CI=${CI:-1}
# The shared e-invoice corpus and the official validators live beside the checkout (../shared);
# a clone elsewhere on this machine finds them in /work/shared.
if [ -z "${KT_SHARED_DIR:-}" ]; then
  for d in "$ROOT/../shared" /work/shared; do
    if [ -d "$d/corpus" ]; then export KT_SHARED_DIR=$(cd "$d" && pwd); break; fi
  done
fi

passed=0
failed=0

if [ -z "${KT_SKIP_SETUP:-}" ]; then
  echo "== setup"
  if ! bash scripts/setup.sh; then
    echo "setup failed"
    echo "0 passed, 1 failed"
    exit 1
  fi
fi

# Everything below runs with a private PostgreSQL cluster, so that the engine tests and the
# contract suite also run on PostgreSQL.
if [ -z "${KT_PG_CONNINFO:-}" ] && [ -z "${KT_NO_PG:-}" ]; then
  rm -rf "$LOGS"
  KT_SKIP_SETUP=1 exec bash scripts/pg.sh bash "$ROOT/scripts/test.sh"
fi

echo "== web build"
if ! npm --prefix web run build >"$LOGS/web-build.log" 2>&1; then
  cat "$LOGS/web-build.log"
  echo "web build failed"
  failed=$((failed + 1))
fi

echo "== build ($BUILD)"
build_ok=1
if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$LOGS/cmake.log" 2>&1; then
  cat "$LOGS/cmake.log"
  build_ok=0
elif ! ninja -C "$BUILD" -j2 -k 0; then
  build_ok=0
fi
if [ "$build_ok" = 0 ]; then
  echo "build failed (counted as one failure; running what was built)"
  failed=$((failed + 1))
fi

echo "== unit tests (ctest)"
if [ -f "$BUILD/CTestTestfile.cmake" ]; then
  ctest --test-dir "$BUILD" --output-on-failure 2>&1 | tee "$LOGS/ctest.log"
  # "95% tests passed, 3 tests failed out of 57"
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$LOGS/ctest.log" | tail -n1)
  if [ -n "$line" ]; then
    c_failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    c_total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + c_total - c_failed))
    failed=$((failed + c_failed))
  elif ! grep -q 'No tests were found' "$LOGS/ctest.log"; then
    echo "ctest gave no summary"
    failed=$((failed + 1))
  fi
else
  echo "no ctest file; skipped"
fi

# Runs node's test runner on the given paths and adds its counts to the totals.
node_suite() {
  local name=$1; shift
  local tap="$LOGS/$name.tap"
  node --test --test-timeout=600000 \
    --test-reporter=spec --test-reporter-destination=stdout \
    --test-reporter=tap --test-reporter-destination="$tap" \
    "$@" 2>&1
  local n_pass n_fail n_cancel
  n_pass=$(grep -E '^# pass [0-9]+' "$tap" | tail -n1 | awk '{print $3}')
  n_fail=$(grep -E '^# fail [0-9]+' "$tap" | tail -n1 | awk '{print $3}')
  n_cancel=$(grep -E '^# cancelled [0-9]+' "$tap" | tail -n1 | awk '{print $3}')
  if [ -z "$n_pass" ] && [ -z "$n_fail" ]; then
    echo "$name: node --test gave no summary"
    failed=$((failed + 1))
  else
    passed=$((passed + ${n_pass:-0}))
    failed=$((failed + ${n_fail:-0} + ${n_cancel:-0}))
  fi
}

export KT_SERVER_BIN=${KT_SERVER_BIN:-$BUILD/kontorra-server}

echo "== contract tests on SQLite (node --test tests/contract)"
node_suite contract-sqlite tests/contract/

echo "== contract tests on PostgreSQL"
if [ -n "${KT_PG_CONNINFO:-}" ]; then
  KT_DATABASE="$KT_PG_CONNINFO" node_suite contract-postgres tests/contract/
else
  echo "no PostgreSQL cluster; counted as one failure"
  failed=$((failed + 1))
fi

echo "== web unit tests (vitest)"
if (cd web && npx vitest run --reporter=default --reporter=json --outputFile="$LOGS/vitest.json"); then :; fi
if [ -f "$LOGS/vitest.json" ]; then
  read -r v_pass v_fail < <(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests, r.numFailedTests + (r.numRuntimeErrorTestSuites||0))' "$LOGS/vitest.json")
  passed=$((passed + v_pass))
  failed=$((failed + v_fail))
else
  echo "vitest gave no summary"
  failed=$((failed + 1))
fi

echo "== browser tests (node --test tests/e2e)"
node_suite e2e tests/e2e/

rm -rf "$LOGS"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
