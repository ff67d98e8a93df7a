#pragma once
// Which file this reader takes, and which syntax an XML text is written in.
#include <string>
#include <string_view>

namespace kt::einvoice {

enum class Syntax { none, cii, ubl };

// Decided by the root element, found after the BOM, the declaration, processing
// instructions, comments and a DOCTYPE: real files carry licence comments of several
// kilobytes before it. CrossIndustryInvoice and the older CrossIndustryDocument are CII;
// Invoice and CreditNote are UBL.
Syntax detect_syntax(std::string_view xml);

// Local name (prefix removed) of the root element, empty when there is none.
std::string root_local_name(std::string_view xml);

// A mail attachment or upload goes to this reader (not to photo recognition).
bool is_eligible(std::string_view file_name, std::string_view media_type);

// Treated as PDF by name or media type; everything else is read as XML text.
bool is_pdf_file(std::string_view file_name, std::string_view media_type);

}  // namespace kt::einvoice
