#pragma once
// The electronic invoice in UN/CEFACT Cross Industry Invoice syntax (EN 16931 profile),
// written as text from the document snapshot.
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/invoice/document.hpp"

namespace kt::invoice {

// The document kind has no invoice type code; what() is the German message for the user.
struct NotTaxDocument : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The XML (UTF-8). Throws NotTaxDocument for kinds other than invoice, credit_note, cancellation.
std::string cii_xml(const Document& doc);

// UN/ECE Recommendation 20 code for a unit text ("Std" → "HUR", unknown → "C62").
std::string unit_code(std::string_view unit);

// UNTDID 5305 code of a tax category and the exemption reason written with it (empty for S).
const char* tax_category_code(TaxCategory c);
const char* exemption_reason(TaxCategory c);

}  // namespace kt::invoice
