#pragma once
// Document downloads: the printed PDF (with the e-invoice attached for finalised invoices, credit
// notes and cancellations) and the CII XML, as server functions
//   render-invoice-pdf  POST {"document_id"} → application/pdf, "{number}.pdf"
//   invoice-xml         POST {"document_id"} → application/xml, "{number}.xml"
// The caller needs the view right on invoices in the document's workspace. A finalised document
// is archived on its first download of each kind (one `files` row, retention-locked); later
// downloads answer with the archived bytes. Also owns the table `document_layouts`.
#include <string_view>

#include "platform/core/registry.hpp"

namespace kt::modules::finance {

inline constexpr std::string_view kRenderInvoicePdf = "render-invoice-pdf";
inline constexpr std::string_view kInvoiceXml = "invoice-xml";

void register_print(Registry& reg);

}  // namespace kt::modules::finance
