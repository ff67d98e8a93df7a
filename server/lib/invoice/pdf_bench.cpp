// Invoice PDF/A-3 and CII XML: one-page and 42-line documents, font subsets cached after the
// first iteration, logo decoded once (as the server caches it per workspace).
#include <benchmark/benchmark.h>

#include "lib/invoice/cii_writer.hpp"
#include "lib/invoice/pdf_layout.hpp"
#include "lib/invoice/test_documents.hpp"

namespace {

using namespace kt::invoice;

// Looks a sample up by case name in a list built on first call; an unknown name aborts, so a
// mistyped benchmark fails at once.
const Document& sample(const char* name) {
  static auto all = testing::cases();
  for (auto& c : all)
    if (c.name == name) return c.doc;
  std::abort();
}

// One Resources instance shared by every benchmark, so cached font subsets carry across runs.
std::shared_ptr<const kt::pdf::Resources> resources() {
  static auto r = kt::pdf::Resources::load(kt::pdf::ResourcePaths::debian());
  return r;
}

void pdf(benchmark::State& state, const char* name) {
  const Document& d = sample(name);
  // Decoded outside the timed loop and passed in, so rendering does not decode the PNG itself.
  auto logo = kt::pdf::decode_png(d.issuer.logo_png);
  auto res = resources();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = render_invoice_pdf(d, res, logo);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Output size of the last iteration, reported beside the timings.
  state.counters["bytes"] = static_cast<double>(bytes);
}

void xml(benchmark::State& state, const char* name) {
  const Document& d = sample(name);
  for (auto _ : state) benchmark::DoNotOptimize(cii_xml(d));
}

BENCHMARK_CAPTURE(pdf, one_page, "standard_reduced_discount")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pdf, lines_42, "many_lines")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(xml, one_page, "standard_reduced_discount")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(xml, lines_42, "many_lines")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
