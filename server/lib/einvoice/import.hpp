#pragma once
// Import of an incoming e-invoice (bare XML or a PDF carrying the XML as an attachment)
// into the invoice record, the short extraction for the expense form and review notes.
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/einvoice/invoice.hpp"
#include "lib/einvoice/parse.hpp"

namespace kt::einvoice {

struct ImportOptions {
  std::optional<std::string> eigeneUstId;  // the workspace's VAT id
  std::optional<std::string> eigenerName;  // the workspace's name
};

// Same shape as the photo recognition of receipts delivers.
struct Extraction {
  std::optional<std::string> lieferant, rechnungsnummer, datum;
  std::optional<std::int64_t> brutto_cent, steuer_cent;
  std::optional<double> steuersatz;
  std::optional<std::string> faellig_am;
  std::vector<std::string> auffaelligkeiten;
  // kategorie_vorschlag is always null, konfidenz 1, quelle "erechnung".
};

struct ImportResult {
  Invoice rechnung;
  std::optional<std::string> ausPdfAnhang;  // name of the PDF attachment read
  Extraction extraktion;
  std::string steuerkategorie;  // standard, reduced, zero, exempt, reverse_charge, intra_community
  std::vector<std::string> hinweise;
};

inline constexpr std::size_t kMaxImportBytes = 8u * 1024 * 1024;

std::variant<ImportResult, ReadError> import_invoice(std::string_view bytes, std::string_view file_name,
                                                     std::string_view media_type, const ImportOptions& options);

boost::json::value to_json(const ImportResult& result);
boost::json::value to_json(const Invoice& invoice);

}  // namespace kt::einvoice
