#!/usr/bin/env bash
# Median time to import a bare CII, a bare UBL and a ZUGFeRD PDF from the shared corpus, against
# the targets (XML under 1 ms, PDF under 3 ms) and as ratios to references measured in the same
# run (DOM parse of the XML alone, opening the PDF alone).
# Settings: KT_BUILD_DIR (default build), KT_SKIP_BUILD=1, KT_BENCH_REPETITIONS (default 9),
# KT_SHARED_DIR (where corpus/ lives; default ../shared beside the repository).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${KT_BUILD_DIR:-$root/build}"
reps="${KT_BENCH_REPETITIONS:-9}"
if [ "${KT_SKIP_BUILD:-}" != 1 ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" import_bench >/dev/null
fi
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$build/import_bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
node - "$out" <<'JS'
const runs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8')).benchmarks;
const median = (name) => {
  const r = runs.find((b) => b.run_name === name && b.aggregate_name === 'median');
  if (!r) throw new Error(`no median for ${name}${runs.some((b) => b.run_name === name && b.error_occurred) ? ' (skipped: sample missing?)' : ''}`);
  return { cpu: r.cpu_time, real: r.real_time };  // microseconds
};
const xmlRef = median('BM_ReferenceXmlParse'), pdfRef = median('BM_ReferencePdfOpen');
const rows = [
  ['bare CII', 'BM_ImportBareCii', 1000, xmlRef, 'XML parse'],
  ['bare UBL', 'BM_ImportBareUbl', 1000, xmlRef, 'XML parse'],
  ['CII with licence comment', 'BM_ImportCiiWithLicenceComment', 1000, xmlRef, 'XML parse'],
  ['ZUGFeRD 2 PDF', 'BM_ImportZugferdPdf', 3000, pdfRef, 'PDF open'],
  ['ZUGFeRD 1 PDF', 'BM_ImportZugferd1Pdf', 3000, pdfRef, 'PDF open'],
];
const f = (us) => `${us.toFixed(0).padStart(6)} µs`;
console.log(`reference XML parse: ${f(xmlRef.cpu)} cpu ${f(xmlRef.real)} wall`);
console.log(`reference PDF open:  ${f(pdfRef.cpu)} cpu ${f(pdfRef.real)} wall`);
console.log('import                      median cpu    median wall   target     vs reference (cpu)');
for (const [label, name, target, ref, refName] of rows) {
  const m = median(name);
  const ok = m.real < target ? 'ok  ' : 'OVER';
  console.log(`${label.padEnd(26)} ${f(m.cpu)}     ${f(m.real)}   <${target / 1000} ms ${ok} ${(m.cpu / ref.cpu).toFixed(2)}× ${refName}`);
}
JS
