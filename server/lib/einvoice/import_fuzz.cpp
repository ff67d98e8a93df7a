// libFuzzer target for the e-invoice import (XML and PDF paths).
// Build: cmake -S . -B build-fuzz -G Ninja -DKT_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
//        ninja -C build-fuzz import_fuzz
// Run:   seeds need a first byte: 0x00 + an XML file, 0x01 + a PDF (see docs/einvoice-reader.md), then
//        ./build-fuzz/import_fuzz -max_len=400000 -rss_limit_mb=512 -timeout=10 fuzz-seeds
// The first byte chooses the path: even → read as XML, odd → read as PDF.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/einvoice/import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool pdf = data[0] & 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const kt::einvoice::ImportOptions options{std::string("DE123456789"), std::nullopt};
  auto result = kt::einvoice::import_invoice(bytes, pdf ? "beleg.pdf" : "rechnung.xml", "", options);
  if (auto* r = std::get_if<kt::einvoice::ImportResult>(&result)) (void)kt::einvoice::to_json(*r);
  return 0;
}
