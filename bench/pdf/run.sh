#!/usr/bin/env bash
# Invoice PDF benchmark: our writer (Google Benchmark, median of repetitions) against the
# pdf-lib reference drawing the same one-page invoice, and the ratio.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KT_BUILD_DIR:-$root/build-bench}"
if [ -z "${KT_SKIP_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" pdf_bench >/dev/null
fi
[ -d "$root/bench/node_modules/pdf-lib" ] || (cd "$root/bench" && npm ci --no-audit --no-fund --loglevel=error)

ours="$("$build/pdf_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null)"
ref="$(node "$root/bench/pdf/reference.mjs" 200)"
OURS="$ours" REF="$ref" node -e '
  const o = JSON.parse(process.env.OURS), r = JSON.parse(process.env.REF);
  const med = n => o.benchmarks.find(b => b.name === n + "_median");
  const ms = b => b.real_time * ({ ms: 1, us: 1e-3, ns: 1e-6 })[b.time_unit];
  for (const n of ["pdf/one_page", "pdf/lines_42", "xml/one_page", "xml/lines_42"]) {
    const b = med(n);
    console.log(`${n.padEnd(14)} ${ms(b).toFixed(3).padStart(8)} ms${b.bytes ? `  ${Math.round(b.bytes)} bytes` : ""}`);
  }
  const one = ms(med("pdf/one_page"));
  console.log(`${"pdf-lib".padEnd(14)} ${r.median_ms.toFixed(3).padStart(8)} ms  ${r.bytes} bytes (reference, one page)`);
  console.log(`ratio          ${(r.median_ms / one).toFixed(1)}x faster than the reference`);
'
