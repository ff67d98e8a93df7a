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

# Rounds alternate between our writer and the reference so that both meet the same load; the
# figures are medians over the rounds, the ratios the medians of the per-round ratios.
rounds="${KT_ROUNDS:-3}"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
all_ours="[" all_ref="["
for i in $(seq "$rounds"); do
  [ "$i" -gt 1 ] && all_ours+="," && all_ref+=","
  all_ours+="$("$build/pdf_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null)"
  all_ref+="$(node "$root/bench/pdf/reference.mjs" 200)"
done
all_ours+="]" all_ref+="]"
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
OURS="$all_ours" REF="$all_ref" node -e '
  const O = JSON.parse(process.env.OURS), R = JSON.parse(process.env.REF);
  const median = a => [...a].sort((x, y) => x - y)[a.length >> 1];
  const med = (o, n) => o.benchmarks.find(b => b.name === n + "_median");
  const unit = b => ({ ms: 1, us: 1e-3, ns: 1e-6 })[b.time_unit];
  const wall = b => b.real_time * unit(b), cpu = b => b.cpu_time * unit(b);
  const fmt = v => v.toFixed(3).padStart(9);
  console.log(`medians over ${O.length} alternating rounds`);
  console.log("                wall ms    cpu ms");
  for (const n of ["pdf/one_page", "pdf/lines_42", "xml/one_page", "xml/lines_42"]) {
    const bs = O.map(o => med(o, n));
    console.log(`${n.padEnd(14)} ${fmt(median(bs.map(wall)))} ${fmt(median(bs.map(cpu)))}${bs[0].bytes ? `  ${Math.round(bs[0].bytes)} bytes` : ""}`);
  }
  console.log(`${"pdf-lib".padEnd(14)} ${fmt(median(R.map(r => r.median_ms)))} ${fmt(median(R.map(r => r.median_cpu_ms)))}  ${R[0].bytes} bytes (reference, one page)`);
  const rw = O.map((o, i) => R[i].median_ms / wall(med(o, "pdf/one_page")));
  const rc = O.map((o, i) => R[i].median_cpu_ms / cpu(med(o, "pdf/one_page")));
  const list = a => a.map(v => v.toFixed(1)).join(", ");
  console.log(`ratio one page: ${median(rw).toFixed(1)}x faster (wall; rounds ${list(rw)}), ${median(rc).toFixed(1)}x faster (CPU; rounds ${list(rc)}) than the reference`);
'
