#pragma once
// The printed document: A4 pages drawn from the snapshot and its resolved design; finalised
// invoices, credit notes and cancellations carry their CII XML as "factur-x.xml".
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/invoice/document.hpp"
#include "lib/pdf/writer.hpp"

namespace kt::invoice {

// The PDF bytes. `logo` may hold the issuer's logo decoded earlier (callers cache it per
// workspace); when null the logo bytes of the snapshot are decoded. A logo that is not a
// readable PNG is left out.
std::string render_invoice_pdf(const Document& doc, std::shared_ptr<const pdf::Resources> resources,
                               std::shared_ptr<const pdf::Image> logo = nullptr);

// Whether the PDF of this document carries the electronic invoice.
bool carries_einvoice(const Document& doc);

// Word wrapping as printed: carriage returns dropped, split at line breaks (an empty line
// stays), words added while the measured line fits; a longer word stands alone.
std::vector<std::string> wrap_text(const pdf::Resources& res, pdf::Font font, double size,
                                   std::string_view text, double max_width);

// German money text: "1.234,56 €" with a no-break space before the sign.
std::string money_text(std::int64_t cents);

}  // namespace kt::invoice
