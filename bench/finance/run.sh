#!/usr/bin/env bash
# recalc_document on a 200-item draft and finalize_document throughput on SQLite, with ratios to
# references measured in the same run (the pure totals of the same lines; a one-row update
# committed the same way). Targets: recalc under 5 ms, 1,000 finalisations/s.
# Settings: KT_BUILD_DIR (default build), KT_SKIP_BUILD=1.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KT_BUILD_DIR:-$root/build}"
if [ "${KT_SKIP_BUILD:-}" != 1 ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" finance_bench >/dev/null
fi
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$build/finance_bench" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
node - "$out" <<'JS'
const runs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8')).benchmarks;
const ms = (name) => {
  const r = runs.find((b) => b.name === name || b.name.startsWith(name + '/'));
  if (!r) throw new Error(`no result for ${name}`);
  if (r.error_occurred) throw new Error(`${name}: ${r.error_message}`);
  const f = { ns: 1e-6, us: 1e-3, ms: 1, s: 1000 }[r.time_unit];
  return { ms: r.real_time * f, cpu: r.cpu_time * f };
};
const pure = ms('totals_200_lines_pure'), commit = ms('one_row_update_committed');
const one = ms('recalc_200_items_after_one_change'), all = ms('recalc_200_items_all_lines_change');
const fin1 = runs.find((b) => /^finalize_throughput.*threads:1$/.test(b.name));
const fin8 = runs.find((b) => /^finalize_throughput.*threads:8$/.test(b.name));
const f = (x) => x.toFixed(3);
console.log(`reference: totals of 200 lines without database  ${f(pure.ms)} ms`);
console.log(`reference: one row update, committed             ${f(commit.ms)} ms, CPU ${f(commit.cpu)} ms`);
console.log(`(load average while measuring: ${require('os').loadavg()[0].toFixed(1)} on ${require('os').cpus().length} cores)`);
console.log(`recalc_document, 200 items, one line changed    ${f(one.ms)} ms, CPU ${f(one.cpu)} ms  (${(one.ms / commit.ms).toFixed(1)}× one committed update, ${(one.ms / pure.ms).toFixed(0)}× pure totals; target < 5 ms: ${one.ms < 5 ? 'met' : 'MISSED'})`);
console.log(`recalc_document, 200 items, every line changed  ${f(all.ms)} ms, CPU ${f(all.cpu)} ms  (${(all.ms / commit.ms).toFixed(1)}× one committed update)`);
for (const [label, r] of [['1 thread ', fin1], ['8 threads', fin8]]) {
  const perSec = r.items_per_second;
  const cpuMs = (r.cpu_time * { ns: 1e-6, us: 1e-3, ms: 1, s: 1000 }[r.time_unit]);
  console.log(`finalize_document, ${label}                   ${perSec.toFixed(0)} /s, CPU ${f(cpuMs)} ms per call and thread  (${(perSec * commit.ms / 1000).toFixed(2)}× committed single updates per second; target 1,000/s: ${perSec >= 1000 ? 'met' : 'MISSED'})`);
}
JS
