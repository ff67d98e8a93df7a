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

passed=0
failed=0

echo "== setup"
if ! bash scripts/setup.sh; then
  echo "setup failed"
  echo "0 passed, 1 failed"
  exit 1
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

echo "== contract tests (node --test tests/contract)"
export KT_SERVER_BIN=${KT_SERVER_BIN:-$BUILD/kontorra-server}
node --test --test-timeout=180000 \
  --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$LOGS/contract.tap" \
  tests/contract/ 2>&1
n_pass=$(grep -E '^# pass [0-9]+' "$LOGS/contract.tap" | tail -n1 | awk '{print $3}')
n_fail=$(grep -E '^# fail [0-9]+' "$LOGS/contract.tap" | tail -n1 | awk '{print $3}')
n_cancel=$(grep -E '^# cancelled [0-9]+' "$LOGS/contract.tap" | tail -n1 | awk '{print $3}')
if [ -z "$n_pass" ] && [ -z "$n_fail" ]; then
  echo "node --test gave no summary"
  failed=$((failed + 1))
else
  passed=$((passed + ${n_pass:-0}))
  failed=$((failed + ${n_fail:-0} + ${n_cancel:-0}))
fi

rm -rf "$LOGS"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
