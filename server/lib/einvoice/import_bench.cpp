// Time to import one e-invoice from the shared corpus: a bare CII, a bare UBL and a
// ZUGFeRD PDF (targets: under 1 ms for XML, under 3 ms for the PDF). The corpus is found
// via KT_SHARED_DIR, else beside the source tree. Run: bash bench/einvoice/run.sh
// References in the same run: parsing the same XML into a DOM only, and opening the same PDF only
// (the floors the import builds on), so that figures from different machines compare as ratios.
#define POINTERHOLDER_TRANSITION 4
#include <benchmark/benchmark.h>
#include <pugixml.hpp>
#include <qpdf/QPDF.hh>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/einvoice/import.hpp"

namespace {

namespace fs = std::filesystem;

fs::path corpus() {
  if (const char* d = std::getenv("KT_SHARED_DIR")) return fs::path(d) / "corpus";
  return fs::path(KT_SOURCE_DIR) / ".." / "shared" / "corpus";
}

std::string load(const std::string& rel) {
  std::ifstream in(corpus() / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void run_import(benchmark::State& state, const std::string& rel) {
  const std::string bytes = load(rel);
  if (bytes.empty()) {
    state.SkipWithError(("missing sample " + rel).c_str());
    return;
  }
  const std::string name = fs::path(rel).filename().string();
  const kt::einvoice::ImportOptions options{std::string("DE123456789"), std::nullopt};
  for (auto _ : state) {
    auto r = kt::einvoice::import_invoice(bytes, name, "", options);
    if (!std::holds_alternative<kt::einvoice::ImportResult>(r)) {
      state.SkipWithError("import refused the sample");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ImportBareCii(benchmark::State& s) {
  run_import(s, "xrechnung-testsuite/src/test/business-cases/standard/01.01a-INVOICE_uncefact.xml");
}
void BM_ImportBareUbl(benchmark::State& s) {
  run_import(s, "xrechnung-testsuite/src/test/business-cases/standard/01.01a-INVOICE_ubl.xml");
}
void BM_ImportCiiWithLicenceComment(benchmark::State& s) {
  run_import(s, "zugferd-corpus/XML-Rechnung/CII/EN16931_Einfach.cii.xml");
}
void BM_ImportZugferdPdf(benchmark::State& s) { run_import(s, "zugferd-corpus/XML-Rechnung/FX/EN16931_Einfach.pdf"); }
void BM_ImportZugferd1Pdf(benchmark::State& s) {
  run_import(s, "zugferd-corpus/ZUGFeRDv1/correct/Intarsys/ZUGFeRD_1p0_COMFORT_Einfach.pdf");
}

void BM_ReferenceXmlParse(benchmark::State& state) {
  const std::string bytes = load("xrechnung-testsuite/src/test/business-cases/standard/01.01a-INVOICE_uncefact.xml");
  for (auto _ : state) {
    pugi::xml_document doc;
    auto r = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
    benchmark::DoNotOptimize(r);
  }
}
void BM_ReferencePdfOpen(benchmark::State& state) {
  const std::string bytes = load("zugferd-corpus/XML-Rechnung/FX/EN16931_Einfach.pdf");
  for (auto _ : state) {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("Beleg", bytes.data(), bytes.size(), "");
    benchmark::DoNotOptimize(q.getRoot());
  }
}

BENCHMARK(BM_ReferenceXmlParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferencePdfOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImportBareCii)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImportBareUbl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImportCiiWithLicenceComment)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImportZugferdPdf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImportZugferd1Pdf)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
