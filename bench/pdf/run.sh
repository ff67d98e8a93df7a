#!/usr/bin/env bash
# Invoice PDF benchmark: our writer (Google Benchmark, median of repetitions) against the
# pdf-lib reference drawing the same one-page invoice, and the ratios (wall clock and CPU time;
# on the shared machine the CPU-time ratio is the stable one, the load is printed beside it).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KT_BUILD_DIR:-$root/build-bench}"
if [ -z "${KT_SKIP_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" pdf_bench >/dev/null
fi
[ -d "$root/bench/node_modules/pdf-lib" ] || (cd "$root/bench" && npm ci --no-audit --no-fund --loglevel=error)

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
ours="$("$build/pdf_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null)"
ref="$(node "$root/bench/pdf/reference.mjs" 200)"
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
OURS="$ours" REF="$ref" node -e '
  const o = JSON.parse(process.env.OURS), r = JSON.parse(process.env.REF);
  const med = n => o.benchmarks.find(b => b.name === n + "_median");
  const unit = b => ({ ms: 1, us: 1e-3, ns: 1e-6 })[b.time_unit];
  const wall = b => b.real_time * unit(b), cpu = b => b.cpu_time * unit(b);
  console.log("               wall ms    cpu ms");
  for (const n of ["pdf/one_page", "pdf/lines_42", "xml/one_page", "xml/lines_42"]) {
    const b = med(n);
    console.log(`${n.padEnd(14)} ${wall(b).toFixed(3).padStart(8)} ${cpu(b).toFixed(3).padStart(9)}${b.bytes ? `  ${Math.round(b.bytes)} bytes` : ""}`);
  }
  const one = med("pdf/one_page");
  console.log(`${"pdf-lib".padEnd(14)} ${r.median_ms.toFixed(3).padStart(8)} ${r.median_cpu_ms.toFixed(3).padStart(9)}  ${r.bytes} bytes (reference, one page)`);
  console.log(`ratio          ${(r.median_ms / wall(one)).toFixed(1)}x faster (wall), ${(r.median_cpu_ms / cpu(one)).toFixed(1)}x faster (CPU) than the reference`);
'
