/*
 * Turns stored document rows into the print model. to_document reads the document, its items, the
 * workspace and the field definitions from Rows and fills invoice::Document. It uses
 * resolve_design for the layered layout settings and field_rows for custom fields. The helpers
 * read loose JSON into numbers, colours, dates and block lists; on bad input they fall back to a
 * default, drop the value, or keep the stored text. Other helpers build download names, archive
 * keys and the end of the retention period, and png_from_data_url decodes an embedded logo.
 */
#include "modules/finance/print/mapping.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "modules/finance/rows.hpp"

namespace kt::modules::finance::print {

using invoice::Block;
using invoice::TaxCategory;

namespace {

std::string text(const json::object& o, std::string_view key) { return rows::text(o, key); }

const json::object& obj(const json::object& o, std::string_view key) { return rows::object(o, key); }

// An empty string counts as blank.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Unknown or empty text gives nullopt; to_document then skips that tax group, or treats the item
// as standard.
std::optional<TaxCategory> category_of(std::string_view s) {
  static const std::pair<std::string_view, TaxCategory> kAll[] = {
      {"standard", TaxCategory::standard},
      {"reduced", TaxCategory::reduced},
      {"zero", TaxCategory::zero},
      {"exempt", TaxCategory::exempt},
      {"reverse_charge", TaxCategory::reverse_charge},
      {"intra_community", TaxCategory::intra_community},
      {"small_business", TaxCategory::small_business}};
  for (auto& [k, c] : kAll)
    if (k == s) return c;
  return std::nullopt;
}

std::int64_t cents(const json::object& o, std::string_view key) { return rows::integer(o, key, 0); }

// A number from a layer: JSON numbers and numeric text; anything else is "not numeric".
std::optional<double> number_of(const json::value& v) {
  if (v.is_int64()) return double(v.get_int64());
  if (v.is_uint64()) return double(v.get_uint64());
  if (v.is_double()) return v.get_double();
  if (v.is_string()) {
    std::string_view s = v.get_string();
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

// "#rrggbb" from "rrggbb" or "#rrggbb" (any case); empty when not six hex digits.
std::string colour(const json::value& v) {
  if (!v.is_string()) return {};
  std::string s(v.get_string());
  if (!s.empty() && s[0] == '#') s.erase(0, 1);
  if (s.size() != 6) return {};
  for (char& c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return "#" + s;
}

std::optional<Block> block_of(std::string_view s) {
  static const std::pair<std::string_view, Block> kAll[] = {
      {"parties", Block::parties}, {"fields", Block::fields},   {"intro", Block::intro},
      {"items", Block::items},     {"totals", Block::totals},   {"legal", Block::legal},
      {"payment", Block::payment}, {"outro", Block::outro}};
  for (auto& [k, b] : kAll)
    if (k == s) return b;
  return std::nullopt;
}

// A non-array gives an empty list; unknown names and non-string entries are skipped without error.
std::vector<Block> blocks_of(const json::value& v) {
  std::vector<Block> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array())
    if (e.is_string())
      if (auto b = block_of(e.get_string())) out.push_back(*b);
  return out;
}

// A null in a layer keeps the earlier value, so a layer cannot clear a key; a layer that is
// missing or not an object changes nothing.
void overlay(json::object& into, const json::value* layer) {
  if (!layer || !layer->is_object()) return;
  for (const auto& kv : layer->as_object())
    if (!kv.value().is_null()) into[kv.key()] = kv.value();
}

// "2026-03-05…" → "05.03.2026"; anything else as stored.
std::string german_date(const std::string& s) {
  bool iso = s.size() >= 10 && s[4] == '-' && s[7] == '-';
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (iso && !std::isdigit(static_cast<unsigned char>(s[static_cast<std::size_t>(i)]))) iso = false;
  if (!iso) return s;
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return s;
  return s.substr(8, 2) + "." + s.substr(5, 2) + "." + s.substr(0, 4);
}

// Arrays are joined with ", ", numbers are written by rows::decimal_text, and objects are
// serialised as JSON text.
std::string value_text(const json::value& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (v.is_array()) {
    std::string out;
    for (const auto& e : v.as_array()) {
      if (!out.empty()) out += ", ";
      out += value_text(e);
    }
    return out;
  }
  if (v.is_number()) return rows::decimal_text(v);
  return json::serialize(v);
}

// Accepts both the standard alphabet's "+" and "/" and the URL alphabet's "-" and "_"; any other
// character gives -1.
int b64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

// A non-blank label set by the workspace wins; a kind outside the built-in list prints as its raw
// name.
std::string kind_label(std::string_view kind, std::string_view workspace_label) {
  if (!blank(workspace_label)) return std::string(workspace_label);
  static const std::pair<std::string_view, std::string_view> kBuiltin[] = {
      {"invoice", "Rechnung"},          {"quote", "Angebot"},         {"order_confirmation", "Auftragsbestätigung"},
      {"delivery_note", "Lieferschein"}, {"credit_note", "Gutschrift"}, {"cancellation", "Storno"}};
  for (auto& [k, l] : kBuiltin)
    if (k == kind) return std::string(l);
  return std::string(kind);
}

// Layers merge in order: company.doc_design, then the kind's layout (only while not finalised),
// then the document's own design, with later non-null values winning. Because finalised documents
// skip the kind layout, later edits to it do not change how they print.
invoice::Design resolve_design(const json::object& workspace, const json::object* kind_layout,
                               const json::object& document_design, bool finalized) {
  const json::object& company = obj(workspace, "company");
  json::object merged;
  overlay(merged, company.if_contains("doc_design"));
  if (!finalized && kind_layout) {
    json::value layer(*kind_layout);
    overlay(merged, &layer);
  }
  json::value own(document_design);
  overlay(merged, &own);

  invoice::Design d;
  // "klassik" only sets the starting font; a merged "font" key still overrides it.
  if (text(company, "doc_template") == "klassik") d.font = invoice::FontFamily::serif;
  // A non-numeric value takes the default, not an earlier layer's value.
  auto num_or_default = [&](std::string_view key, double& field, double def) {
    if (auto* v = merged.if_contains(key)) field = number_of(*v).value_or(def);
  };
  num_or_default("baseSize", d.base_size, 10.5);
  num_or_default("headingSize", d.heading_size, 15);
  num_or_default("density", d.density, 1);
  num_or_default("marginX", d.margin_x_mm, 18);
  num_or_default("marginY", d.margin_y_mm, 20);
  num_or_default("logoSize", d.logo_size, 56);
  num_or_default("logoBorder", d.logo_border, 0);
  // Once the key is present, anything other than the string "serif", including non-strings, gives
  // sans.
  if (auto* v = merged.if_contains("font")) d.font = v->is_string() && v->get_string() == "serif" ? invoice::FontFamily::serif : invoice::FontFamily::sans;
  if (auto* v = merged.if_contains("logoPos")) d.logo_pos = v->is_string() && v->get_string() == "right" ? invoice::Side::right : invoice::Side::left;
  if (auto* v = merged.if_contains("recipientPos")) d.recipient_pos = v->is_string() && v->get_string() == "right" ? invoice::Side::right : invoice::Side::left;
  // Only a boolean false turns rounding off; the string "false" or a number leave it on.
  if (auto* v = merged.if_contains("logoRound")) d.logo_round = !(v->is_bool() && !v->get_bool());
  if (auto* v = merged.if_contains("logoBorderColor")) d.logo_border_color = colour(*v);
  if (auto* v = merged.if_contains("logoBg")) d.logo_bg = colour(*v);
  if (auto* v = merged.if_contains("blockOrder")) d.block_order = blocks_of(*v);
  if (auto* v = merged.if_contains("hidden")) d.hidden = blocks_of(*v);

  std::string accent;
  // The accent falls back from the merged design to company.doc_accent, then to the workspace's
  // accent_color, and finally to a fixed purple. A value that is not a valid colour counts as
  // missing at each step.
  if (auto* v = merged.if_contains("accent")) accent = colour(*v);
  if (accent.empty())
    if (auto* v = company.if_contains("doc_accent")) accent = colour(*v);
  if (accent.empty())
    if (auto* v = workspace.if_contains("accent_color")) accent = colour(*v);
  d.accent = accent.empty() ? "#6d28d9" : accent;
  d.clamp();
  return d;
}

// Definitions without "active" count as active. They are stably sorted by "sort" (missing counts
// as 0) and then by label. Their values come first in that order, and blank values are skipped.
// Values with no active definition follow in object order, labelled by their key.
std::vector<invoice::FieldRow> field_rows(const std::vector<json::object>& defs, const json::object& values) {
  std::vector<const json::object*> active;
  for (const auto& d : defs)
    if (!d.contains("active") || rows::boolean(d, "active")) active.push_back(&d);
  std::stable_sort(active.begin(), active.end(), [](const json::object* a, const json::object* b) {
    auto sa = rows::integer(*a, "sort", 0), sb = rows::integer(*b, "sort", 0);
    return sa != sb ? sa < sb : text(*a, "label") < text(*b, "label");
  });
  std::vector<invoice::FieldRow> out;
  std::vector<std::string> defined;
  for (const json::object* d : active) {
    std::string key = text(*d, "key");
    defined.push_back(key);
    const json::value* v = values.if_contains(key);
    if (!v) continue;
    std::string value = value_text(*v);
    // Date formatting runs before the blank check, so an unparseable date still prints as stored.
    if (text(*d, "field_type") == "date") value = german_date(value);
    if (blank(value)) continue;
    std::string label = text(*d, "label");
    out.push_back({label.empty() ? key : label, value});
  }
  for (const auto& kv : values) {
    std::string key(kv.key());
    if (std::find(defined.begin(), defined.end(), key) != defined.end()) continue;
    std::string value = value_text(kv.value());
    if (blank(value)) continue;
    out.push_back({key, value});
  }
  return out;
}

invoice::Document to_document(const Rows& r) {
  const json::object& doc = r.document;
  const json::object& company = obj(r.workspace, "company");
  invoice::Document d;
  d.kind = text(doc, "doc_type");
  d.kind_label = kind_label(d.kind, r.kind_label);
  d.finalized = text(doc, "status") == "finalized";
  d.number = text(doc, "number");
  // Keeping the first ten characters reduces a timestamp to its date part; an empty value stays
  // empty.
  d.issue_date = text(doc, "issue_date").substr(0, 10);
  d.delivery_date = text(doc, "delivery_date").substr(0, 10);
  d.due_date = text(doc, "due_date").substr(0, 10);
  d.finalized_at = text(doc, "finalized_at");
  d.currency = text(doc, "currency").empty() ? "EUR" : text(doc, "currency");
  d.preceding_number = r.preceding_number;

  // The frozen issuer of a finalised document, else the profile as it is now.
  const json::object& issuer = obj(doc, "issuer");
  // A finalised document prints its frozen issuer, unless that is empty. The logo at the end is
  // always taken from the current company profile.
  const json::object& seller = d.finalized && !issuer.empty() ? issuer : company;
  auto& i = d.issuer;
  i.name = text(seller, "name");
  i.address = {text(seller, "street"), text(seller, "zip"), text(seller, "city"), text(seller, "country")};
  i.email = text(seller, "email");
  i.phone = text(seller, "phone");
  i.vat_id = text(seller, "vat_id");
  i.tax_number = text(seller, "tax_number");
  i.register_court = text(seller, "register_court");
  i.register_number = text(seller, "register_number");
  i.representatives = text(seller, "representatives");
  i.bank = text(seller, "bank");
  i.iban = text(seller, "iban");
  i.bic = text(seller, "bic");
  i.logo_png = png_from_data_url(text(company, "logo"));

  const json::object& rec = obj(doc, "recipient");
  const json::object& addr = obj(rec, "address");
  d.recipient.company = text(rec, "company");
  d.recipient.name = text(rec, "name");
  d.recipient.email = text(rec, "email");
  d.recipient.vat_id = text(rec, "vat_id");
  d.recipient.address = {text(addr, "street"), text(addr, "zip"), text(addr, "city"), text(addr, "country")};

  if (auto* groups = doc.if_contains("tax_groups"); groups && groups->is_array()) {
    for (const auto& g : groups->as_array()) {
      if (!g.is_object()) continue;
      const auto& o = g.as_object();
      auto c = category_of(text(o, "tax_category"));
      if (!c) continue;
      invoice::TaxGroup tg;
      tg.category = *c;
      tg.rate = rows::decimal_text(o, "rate");
      if (tg.rate.empty()) tg.rate = "0";
      tg.net_cents = cents(o, "net");
      tg.tax_cents = cents(o, "tax");
      // When "gross" is missing it is derived: for example, net 10000 plus tax 1900 gives 11900.
      tg.gross_cents = o.contains("gross") ? cents(o, "gross") : tg.net_cents + tg.tax_cents;
      tg.note = text(o, "note");
      d.tax_groups.push_back(std::move(tg));
    }
  }

  std::vector<const json::object*> items;
  for (const auto& it : r.items) items.push_back(&it);
  // Items are stably sorted by stored position and then renumbered from 0, so gaps or duplicates
  // in position do not show on the printout.
  std::stable_sort(items.begin(), items.end(), [](const json::object* a, const json::object* b) {
    return rows::integer(*a, "position", 0) < rows::integer(*b, "position", 0);
  });
  int pos = 0;
  for (const json::object* it : items) {
    invoice::Item item;
    item.position = pos++;
    item.description = text(*it, "description");
    item.quantity = rows::decimal_text(*it, "quantity");
    if (item.quantity.empty()) item.quantity = "1";
    item.unit = text(*it, "unit");
    item.unit_price_cents = cents(*it, "unit_price_net_cents");
    item.discount_percent = rows::decimal_text(*it, "discount_percent");
    if (item.discount_percent.empty()) item.discount_percent = "0";
    item.line_net_cents = cents(*it, "line_net_cents");
    item.tax_category = category_of(text(*it, "tax_category")).value_or(TaxCategory::standard);
    item.tax_rate = "0";
    // The rate comes from the tax group of the same category, and the last matching group wins;
    // with no group it stays "0".
    for (const auto& g : d.tax_groups)
      if (g.category == item.tax_category) item.tax_rate = g.rate;
    d.items.push_back(std::move(item));
  }

  d.totals = {cents(doc, "total_net_cents"), cents(doc, "total_tax_cents"), cents(doc, "total_gross_cents")};
  d.intro = text(doc, "intro");
  d.outro = text(doc, "outro");
  d.payment_terms = text(doc, "payment_terms");
  if (auto* notes = doc.if_contains("legal_notes"); notes && notes->is_array())
    for (const auto& n : notes->as_array())
      if (n.is_string() && !blank(n.get_string())) d.legal_notes.emplace_back(n.get_string());
  d.fields = field_rows(r.field_defs, obj(doc, "custom_fields"));
  d.design = resolve_design(r.workspace, r.kind_layout ? &*r.kind_layout : nullptr, obj(doc, "design"), d.finalized);
  return d;
}

// Control characters, DEL and both slashes in the number become "-". A draft without a number is
// named after its kind label and the first eight characters of its id.
std::string file_name(const invoice::Document& doc, std::string_view document_id, std::string_view ext) {
  std::string base;
  if (!blank(doc.number)) {
    for (unsigned char c : doc.number) base.push_back(c < 0x20 || c == 0x7f || c == '/' || c == '\\' ? '-' : char(c));
  } else {
    base = "Entwurf-" + doc.kind_label + "-" + std::string(document_id.substr(0, 8));
  }
  return base + "." + std::string(ext);
}

// Only the year is parsed, and it must be four digits and at least 1000; month and day are not
// checked. A document issued in year Y is kept until 31 December of Y + 8.
std::optional<std::string> retain_until(std::string_view issue_date) {
  if (issue_date.size() < 10 || issue_date[4] != '-' || issue_date[7] != '-') return std::nullopt;
  int year = 0;
  auto r = std::from_chars(issue_date.data(), issue_date.data() + 4, year);
  if (r.ec != std::errc() || r.ptr != issue_date.data() + 4 || year < 1000) return std::nullopt;
  return std::to_string(year + 8) + "-12-31";
}

// ASCII letters, digits, ".", "_" and "-" are kept, and other ASCII becomes "_". Two-byte UTF-8
// characters found in the table become their base letter, and every other multibyte character
// becomes a single "_". Each character writes one byte, so the loop caps the result at 100 bytes.
std::string sanitise_file_name(std::string_view name) {
  // Latin-1 letters with accents and their base letters (what decomposing and dropping the
  // combining marks leaves).
  static const std::string_view kFrom = "ÀÁÂÃÄÅÇÈÉÊËÌÍÎÏÑÒÓÔÕÖÙÚÛÜÝàáâãäåçèéêëìíîïñòóôõöùúûüýÿ";
  static const std::string_view kTo = "AAAAAACEEEEIIIINOOOOOUUUUYaaaaaaceeeeiiiinooooouuuuyy";
  std::string out;
  std::size_t i = 0;
  while (i < name.size() && out.size() < 100) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      bool ok = std::isalnum(c) || c == '.' || c == '_' || c == '-';
      out.push_back(ok ? char(c) : '_');
      ++i;
      continue;
    }
    // The lead byte decides the length. A stray continuation byte counts as one byte, and a
    // sequence cut off at the end shortens the substring and ends the loop.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::string_view ch = name.substr(i, len);
    char mapped = '_';
    if (len == 2) {
      // Each accented letter in kFrom takes two bytes, so k steps by two while n indexes the
      // matching one-byte letter in kTo.
      for (std::size_t k = 0, n = 0; k + 1 < kFrom.size(); k += 2, ++n)
        if (kFrom.substr(k, 2) == ch) mapped = kTo[n];
    }
    out.push_back(mapped);
    i += len;
  }
  return out;
}

// The result has the form "<workspace>/<hex8>-<sanitised name>", which puts the workspace id first
// in the key.
std::string archive_key(std::string_view workspace_id, std::string_view random_hex8, std::string_view name) {
  return std::string(workspace_id) + "/" + std::string(random_hex8) + "-" + sanitise_file_name(name);
}

// The prefix is compared without regard to case, and a URL no longer than the prefix gives an
// empty string. Decoding stops at the first "=", skips newlines, carriage returns and spaces, and
// returns empty on any other invalid character. Every four characters make 24 bits, that is three
// bytes; leftover bits under eight are dropped.
std::string png_from_data_url(std::string_view url) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (url.size() <= kPrefix.size()) return {};
  for (std::size_t k = 0; k < kPrefix.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(url[k])) != kPrefix[k]) return {};
  url.remove_prefix(kPrefix.size());
  std::string out;
  out.reserve(url.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : url) {
    if (c == '=' ) break;
    if (c == '\n' || c == '\r' || c == ' ') continue;
    int v = b64(c);
    if (v < 0) return {};
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace kt::modules::finance::print
