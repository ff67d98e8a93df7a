#pragma once
// Reads the XML of an e-invoice (CII, ZUGFeRD 1.0 or UBL) into the invoice record and
// adds the parser's review notes. Pure: no I/O.
#include <string>
#include <string_view>
#include <variant>

#include "lib/einvoice/invoice.hpp"

namespace kt::einvoice {

struct ReadError {
  std::string message;  // German, shown to the user as is
};

std::variant<Invoice, ReadError> parse_invoice_xml(std::string_view xml);

}  // namespace kt::einvoice
