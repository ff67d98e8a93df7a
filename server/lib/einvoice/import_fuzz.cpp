// libFuzzer target for the e-invoice import (XML and PDF paths). Build and run: README.md,
// section "Fuzzing". The first byte chooses the path: even → read as XML, odd → read as PDF.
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
