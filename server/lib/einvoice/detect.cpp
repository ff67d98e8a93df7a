/*
 * Decides whether an upload goes to the e-invoice reader, whether it is read as PDF, and which
 * invoice syntax an XML text uses. root_local_name scans the prolog one construct at a time: an
 * optional BOM, whitespace, processing instructions, comments and a DOCTYPE. It returns the local
 * name of the first element tag, and detect_syntax maps that name to CII, UBL or none. is_eligible
 * and is_pdf_file look only at the file name suffix and the base media type, both compared
 * case-insensitively, and never at the content.
 */
#include "lib/einvoice/detect.hpp"

#include <algorithm>

namespace kt::einvoice {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  // Compares the last suffix.size() characters case-insensitively, so "RECHNUNG.PDF" ends with
  // ".pdf". The size check above keeps s.end() - suffix.size() inside s.
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(),
                    [](char a, char b) { return lower(a) == lower(b); });
}

// "Application/PDF; charset=x" → "application/pdf"
std::string base_media_type(std::string_view type) {
  auto semi = type.find(';');
  // Parameters after the first ';' are dropped, then spaces and tabs are removed and the rest is
  // ASCII-lowercased, so "Application/XML; charset=UTF-8" becomes "application/xml".
  if (semi != std::string_view::npos) type = type.substr(0, semi);
  std::string out;
  for (char c : type)
    if (c != ' ' && c != '\t') out.push_back(lower(c));
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool starts_with(std::string_view s, std::size_t at, std::string_view what) {
  return s.size() - at >= what.size() && s.compare(at, what.size(), what) == 0;
}

// Skips "<!DOCTYPE …>" including an internal subset in brackets; npos when unterminated.
std::size_t skip_doctype(std::string_view s, std::size_t i) {
  int depth = 0;
  // quote holds the open quote character, so '[', ']' and '>' inside a quoted entity value such as
  // "]>" neither change depth nor end the DOCTYPE.
  char quote = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string root_local_name(std::string_view s) {
  std::size_t i = 0;
  if (starts_with(s, 0, "\xEF\xBB\xBF")) i = 3;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    // Text before the first tag, such as "%PDF-1.7", gives an empty name, and so does input that
    // ends inside the prolog.
    if (i >= s.size() || s[i] != '<') return {};
    std::size_t end;
    if (starts_with(s, i, "<?")) {
      // Each skipped construct sets end just past its terminator. A missing terminator leaves
      // npos, and the scan stops with an empty name.
      end = s.find("?>", i + 2);
      if (end != std::string_view::npos) end += 2;
    } else if (starts_with(s, i, "<!--")) {
      end = s.find("-->", i + 4);
      if (end != std::string_view::npos) end += 3;
    } else if (starts_with(s, i, "<!DOCTYPE")) {
      end = skip_doctype(s, i + 9);
    } else {
      // The first other tag is the root. Its name ends at whitespace, '>' or '/', and only the
      // part after the last colon is kept, so "<a:b:Invoice x='1'>" yields "Invoice".
      std::size_t b = i + 1, e = b;
      while (e < s.size() && !is_space(s[e]) && s[e] != '>' && s[e] != '/') ++e;
      std::string_view name = s.substr(b, e - b);
      auto colon = name.rfind(':');
      if (colon != std::string_view::npos) name = name.substr(colon + 1);
      return std::string(name);
    }
    if (end == std::string_view::npos) return {};
    i = end;
  }
  return {};
}

Syntax detect_syntax(std::string_view xml) {
  const std::string root = root_local_name(xml);
  // Matching is exact and case-sensitive, so a root named "InvoiceList" gives none.
  if (root == "CrossIndustryInvoice" || root == "CrossIndustryDocument") return Syntax::cii;
  if (root == "Invoice" || root == "CreditNote") return Syntax::ubl;
  return Syntax::none;
}

bool is_eligible(std::string_view file_name, std::string_view media_type) {
  if (ends_with_ci(file_name, ".xml") || ends_with_ci(file_name, ".pdf")) return true;
  const std::string type = base_media_type(media_type);
  return type == "text/xml" || type == "application/xml" || type == "application/pdf";
}

bool is_pdf_file(std::string_view file_name, std::string_view media_type) {
  return ends_with_ci(file_name, ".pdf") || base_media_type(media_type) == "application/pdf";
}

}  // namespace kt::einvoice
