/*
 * Tests the pure mapping rules of the document downloads. A finalised invoice fixture is built as
 * raw database rows and turned into the writers' snapshot, then checked field by field. A draft
 * variant, design layering, file names, retention dates, archive keys, PNG data URLs and custom
 * field formatting are each checked on their own inputs. The fixture function returns a fresh Rows
 * on every call, so a test may change its copy without affecting the others.
 */
#include "modules/finance/print/mapping.hpp"

#include <gtest/gtest.h>

namespace kt::modules::finance::print {
namespace {

using invoice::Block;

// json::parse throws on a syntax error and as_object throws when the text is not an object, so a
// typo in a fixture fails the test instead of yielding empty rows.
json::object parse(std::string_view s) { return json::parse(s).as_object(); }

// A finalised invoice as the database returns it (decimals as text or numbers, items unsorted).
Rows finalised_invoice() {
  // The row mixes types on purpose: the standard rate is the text "19" and the reduced rate the
  // number 7. A legal note is only blank, and "loose" is a custom field without a definition. The
  // expectations below check that each of these comes out as text or is dropped.
  Rows r;
  r.document = parse(R"({
    "id": "0a1b2c3d-0000-4000-8000-000000000001", "workspace_id": "w", "doc_type": "invoice",
    "number": "RE-2026-0007", "status": "finalized", "issue_date": "2026-03-05",
    "delivery_date": null, "due_date": "2026-03-19", "currency": "EUR",
    "finalized_at": "2026-03-05T10:00:00.000Z",
    "recipient": {"company": "Müller & Söhne GmbH", "name": "Eva Müller", "email": "eva@example.de",
                  "vat_id": "", "address": {"street": "Hauptstr. 1", "zip": "10115", "city": "Berlin", "country": ""}},
    "issuer": {"name": "Frozen GmbH", "street": "Altweg 2", "zip": "20095", "city": "Hamburg",
               "vat_id": "DE123456789", "iban": "DE02120300000000202051", "small_business": false},
    "intro": "Hallo", "outro": "Danke", "payment_terms": "14 Tage", "legal_notes": ["Hinweis A", " "],
    "custom_fields": {"po": "4711", "loose": "x"}, "design": {"baseSize": 12},
    "total_net_cents": 15000, "total_tax_cents": 2450, "total_gross_cents": 17450,
    "tax_groups": [{"tax_category": "standard", "rate": "19", "net": 10000, "tax": 1900, "gross": 11900},
                   {"tax_category": "reduced", "rate": 7, "net": 5000, "tax": 350, "gross": 5350, "note": "Bücher"}]
  })");
  // Position 1 is listed before position 0, so finding the "Beratung" line at items[0] proves the
  // items are sorted by position. Quantity and discount come as text in one row and as numbers in
  // the other.
  r.items = {parse(R"({"position": 1, "description": "Buch", "quantity": "2.5", "unit": "Stück",
                        "unit_price_net_cents": 2000, "discount_percent": 0, "tax_category": "reduced", "line_net_cents": 5000})"),
             parse(R"({"position": 0, "description": "Beratung\nzweite Zeile", "quantity": 10, "unit": "Std",
                        "unit_price_net_cents": 1250, "discount_percent": "20", "tax_category": "standard", "line_net_cents": 10000})")};
  // The live profile name differs from the frozen issuer name, and the design accent has no "#". A
  // test passing on "Frozen GmbH" and "#abcdef" therefore shows which layer won.
  r.workspace = parse(R"({"name": "Bereich", "accent_color": "#112233",
    "company": {"name": "Live GmbH", "street": "Neuweg 9", "logo": "data:image/png;base64,iVBORw0KGgo=", "doc_template": "klassik",
                "doc_design": {"marginX": 25, "accent": "abcdef"}}})");
  // Only "po" has a definition, so the stored "loose" value must follow it, labelled by its key.
  r.field_defs = {parse(R"({"key": "po", "label": "Bestell-Nr.", "field_type": "text", "sort": 1, "active": true})")};
  return r;
}

// The kind_label field of Rows is empty, so "invoice" gets the built-in label. baseSize 12 comes
// from the document's own design and marginX 25 from the workspace doc_design. The accent "abcdef"
// from doc_design overrides accent_color "#112233" and gains a "#".
TEST(PrintMapping, FinalisedInvoiceUsesFrozenIssuerStoredRecipientAndGroupRates) {
  auto d = to_document(finalised_invoice());
  EXPECT_TRUE(d.finalized);
  EXPECT_EQ(d.number, "RE-2026-0007");
  EXPECT_EQ(d.kind_label, "Rechnung");
  EXPECT_EQ(d.issuer.name, "Frozen GmbH");  // the snapshot, not the live profile
  EXPECT_EQ(d.issuer.address.city, "Hamburg");
  EXPECT_EQ(d.issuer.iban, "DE02120300000000202051");
  // The expected bytes are what the workspace logo data URL in the fixture decodes to: the logo
  // always comes from the live workspace, even when the issuer is frozen.
  EXPECT_EQ(d.issuer.logo_png, std::string("\x89PNG\r\n\x1a\n", 8));  // the live logo, decoded
  EXPECT_EQ(d.recipient.company, "Müller & Söhne GmbH");
  EXPECT_EQ(d.recipient.address.zip, "10115");
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].description, "Beratung\nzweite Zeile");  // position order
  EXPECT_EQ(d.items[0].quantity, "10");
  EXPECT_EQ(d.items[0].discount_percent, "20");
  // An item has no stored rate. It takes the rate of the tax group with its category: standard
  // gives the text "19", and reduced gives the number 7 printed as "7".
  EXPECT_EQ(d.items[0].tax_rate, "19");
  EXPECT_EQ(d.items[1].quantity, "2.5");
  EXPECT_EQ(d.items[1].tax_rate, "7");
  EXPECT_EQ(d.items[1].tax_category, invoice::TaxCategory::reduced);
  ASSERT_EQ(d.tax_groups.size(), 2u);
  EXPECT_EQ(d.tax_groups[1].rate, "7");
  EXPECT_EQ(d.tax_groups[1].note, "Bücher");
  EXPECT_EQ(d.totals.gross_cents, 17450);
  // The note " " is blank after trimming and is dropped; "Hinweis A" stays.
  EXPECT_EQ(d.legal_notes, std::vector<std::string>{"Hinweis A"});
  ASSERT_EQ(d.fields.size(), 2u);
  EXPECT_EQ(d.fields[0].label, "Bestell-Nr.");
  EXPECT_EQ(d.fields[1].label, "loose");
  EXPECT_EQ(d.design.base_size, 12);
  EXPECT_EQ(d.design.margin_x_mm, 25);
  EXPECT_EQ(d.design.accent, "#abcdef");
  EXPECT_EQ(d.design.font, invoice::FontFamily::serif);  // "klassik"
}

// A draft has status "draft" and a null number. It takes the issuer from the live workspace
// company, and its file name is built from the kind label and the first 8 characters of the id.
TEST(PrintMapping, DraftUsesLiveProfileAndHasNoNumber) {
  auto r = finalised_invoice();
  r.document["status"] = "draft";
  r.document["number"] = nullptr;
  auto d = to_document(r);
  EXPECT_FALSE(d.finalized);
  EXPECT_EQ(d.issuer.name, "Live GmbH");
  EXPECT_EQ(file_name(d, "0a1b2c3d-0000-4000-8000-000000000001", "pdf"), "Entwurf-Rechnung-0a1b2c3d.pdf");
  // A cancellation keeps the cancelled number for the XML reference; a tax rate without group is 0.
  r.preceding_number = "RE-2026-0001";
  // With no tax groups, no item category finds a group, so the rate falls back to "0".
  r.document["tax_groups"] = json::array();
  d = to_document(r);
  EXPECT_EQ(d.preceding_number, "RE-2026-0001");
  EXPECT_EQ(d.items[0].tax_rate, "0");
}

// The workspace sets baseSize 9 and density 1.2. The kind layout sets baseSize 30, a block order
// with an unknown and a repeated entry, two hidden blocks and a non-numeric marginY. The
// document's own design sets a null density and logo settings in loose spellings.
TEST(PrintMapping, DesignLayers) {
  json::object ws = parse(R"({"accent_color": "#010203", "company": {"doc_design": {"baseSize": 9, "density": 1.2}}})");
  json::object kind = parse(R"({"baseSize": 30, "blockOrder": ["items", "totals", "bogus", "items"], "hidden": ["intro", "legal"], "marginY": "x"})");
  json::object own = parse(R"({"density": null, "logoPos": "right", "logoRound": "nein", "logoBg": "FFEEDD"})");

  // baseSize 30 from the kind layout is clamped down to 16. The document's null density is
  // skipped, so 1.2 from the workspace stays.
  auto d = resolve_design(ws, &kind, own, false);
  EXPECT_EQ(d.base_size, 16);      // clamped
  EXPECT_EQ(d.density, 1.2);       // null skipped, the workspace value stays
  EXPECT_EQ(d.margin_y_mm, 20);    // not numeric: the default
  EXPECT_EQ(d.logo_pos, invoice::Side::right);
  EXPECT_TRUE(d.logo_round);       // anything but false
  EXPECT_EQ(d.logo_bg, "#ffeedd");
  EXPECT_EQ(d.accent, "#010203");  // workspace accent_color
  // "bogus" and the second "items" are dropped. The blocks the layout did not name follow in the
  // default order: parties, fields, intro, legal, payment, outro.
  std::vector<Block> order = {Block::items, Block::totals, Block::parties, Block::fields,
                              Block::intro, Block::legal,  Block::payment, Block::outro};
  EXPECT_EQ(d.block_order, order);
  EXPECT_EQ(d.hidden, std::vector<Block>{Block::intro});  // legal stays visible

  // A finalised document ignores the kind layout but keeps the workspace default and its own design.
  auto f = resolve_design(ws, &kind, own, true);
  EXPECT_EQ(f.base_size, 9);
  EXPECT_TRUE(f.hidden.empty());
  // No layer gives an accent at all, so the built-in "#6d28d9" is used.
  EXPECT_EQ(resolve_design(json::object(), nullptr, json::object(), false).accent, "#6d28d9");
}

TEST(PrintMapping, FileNamesRetentionAndKeys) {
  invoice::Document d;
  // Both the slash and the backslash become "-", giving "RE-2026-0001".
  d.number = "RE/2026\\0001";
  EXPECT_EQ(file_name(d, "id", "xml"), "RE-2026-0001.xml");
  d.number = "AB-2026-0002";
  EXPECT_EQ(file_name(d, "id", "pdf"), "AB-2026-0002.pdf");

  // The retention date is 31 December of issue year plus eight, so both dates in 2026 give
  // 2034-12-31. A timestamp counts because only its leading date is read. An empty date, a
  // two-digit year or a non-digit year gives nullopt.
  struct Case { const char* issue; std::optional<std::string> until; };
  for (const Case& c : {Case{"2026-03-05", "2034-12-31"}, Case{"2026-12-31", "2034-12-31"},
                        Case{"2020-01-01T00:00:00Z", "2028-12-31"}, Case{"", std::nullopt},
                        Case{"26-01-01", std::nullopt}, Case{"abcd-01-01", std::nullopt}})
    EXPECT_EQ(retain_until(c.issue), c.until) << c.issue;

  // "ö" and "Ä" lose their accents. "ß" has no plain letter, so it becomes "_", as do the space
  // and "&": "Größe Ä&ß" becomes "Gro_e_A__".
  EXPECT_EQ(sanitise_file_name("Größe Ä&ß.pdf"), "Gro_e_A__.pdf");
  EXPECT_EQ(sanitise_file_name(std::string(150, 'a')).size(), 100u);
  EXPECT_EQ(archive_key("ws-1", "0123abcd", "RE 1.pdf"), "ws-1/0123abcd-RE_1.pdf");
}

// The prefix is matched without regard to case, and missing padding is accepted. A JPEG data URL,
// a character outside base64 and an empty string all give an empty result.
TEST(PrintMapping, LogoOnlyFromPngDataUrl) {
  EXPECT_EQ(png_from_data_url("data:image/png;base64,aGFsbG8="), "hallo");
  EXPECT_EQ(png_from_data_url("DATA:image/PNG;base64,aGFsbG8"), "hallo");
  EXPECT_EQ(png_from_data_url("data:image/jpeg;base64,aGFsbG8="), "");
  EXPECT_EQ(png_from_data_url("data:image/png;base64,a*b"), "");
  EXPECT_EQ(png_from_data_url(""), "");
}

// The definitions are unsorted: "tags" (sort 1) must come before "due" (sort 2). "old" is
// inactive, so its value appears last under its key. "empty" holds only spaces and is dropped.
TEST(PrintMapping, CustomFieldsFormatting) {
  std::vector<json::object> defs = {
      parse(R"({"key": "due", "label": "Termin", "field_type": "date", "sort": 2})"),
      parse(R"({"key": "tags", "label": "Schlagworte", "field_type": "select", "sort": 1})"),
      parse(R"({"key": "old", "label": "Alt", "field_type": "text", "sort": 0, "active": false})"),
      parse(R"({"key": "empty", "label": "Leer", "field_type": "text", "sort": 3})")};
  auto rows = field_rows(defs, parse(R"({"due": "2024-02-29T10:00", "tags": ["a", "b"], "old": "v", "empty": "  "})"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].label, "Schlagworte");
  EXPECT_EQ(rows[0].value, "a, b");
  // The leading YYYY-MM-DD is rewritten as DD.MM.YYYY. 2024-02-29 is a real leap day, so it is
  // converted and the time part is not shown.
  EXPECT_EQ(rows[1].value, "29.02.2024");  // the German date of the leading YYYY-MM-DD
  EXPECT_EQ(rows[2].label, "old");          // inactive definition: shown by key
  // Only "due" is stored here, so row 0 is its value. A non-date, 29 February in a non-leap year
  // and month 13 are all shown exactly as stored.
  for (const char* stored : {"morgen", "2026-02-29", "2026-13-01"})  // invalid dates as stored
    EXPECT_EQ(field_rows(defs, json::object{{"due", stored}})[0].value, stored);
}

}  // namespace
}  // namespace kt::modules::finance::print
