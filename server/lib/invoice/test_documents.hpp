/*
 * Builds fixed sample invoices, credit notes and cancellations for tests of the invoice writers.
 * cases() starts each document from base(), which attaches seller() and its generated PNG logo,
 * then fills in items made with item(). It calls finish() last, because finish() derives
 * positions, tax rates, line nets, per-category tax groups and totals from those items. Each Case
 * pairs a label with one finished Document.
 */
#pragma once
// Sample documents for the tests and benchmarks of the invoice writers (header-only).
// finish() computes line amounts, tax groups and totals the way the backend stores them.
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/invoice/decimal.hpp"
#include "lib/invoice/document.hpp"

namespace kt::invoice::testing {

// Maps a tax category to the percentage string that finish() copies into items and later parses
// with stoll; only standard and reduced get non-zero rates, so groups of every other category
// carry no tax.
inline std::string rate_of(TaxCategory c) {
  return c == TaxCategory::standard ? "19" : c == TaxCategory::reduced ? "7" : "0";
}

inline void finish(Document& d) {
  // Clearing first means a second call to finish() recomputes the groups and totals instead of
  // adding to them.
  d.tax_groups.clear();
  d.totals = {};
  for (std::size_t i = 0; i < d.items.size(); ++i) {
    Item& it = d.items[i];
    it.position = static_cast<int>(i);
    it.tax_rate = rate_of(it.tax_category);
    Decimal q = *Decimal::parse(it.quantity);
    Decimal disc = *Decimal::parse(it.discount_percent);
    // Quantity and discount are read as exact decimals, units over 10^scale. Every factor is
    // multiplied in 128-bit integers, so the product cannot overflow before the single division.
    // Both strings must parse, since the results are dereferenced directly.
    __int128 scale_q = 1, scale_d = 1;
    for (int k = 0; k < q.scale; ++k) scale_q *= 10;
    for (int k = 0; k < disc.scale; ++k) scale_d *= 10;
    // Example: quantity "2.5" (25, scale 1), price 12999, discount "12.5" (125, scale 1) give num
    // = 25 * 12999 * (1000 - 125) = 284353125 and den = 10 * 100 * 10 = 10000, so v = 28435 and r
    // = 3125.
    __int128 num = q.units * it.unit_price_cents * (100 * scale_d - disc.units);
    __int128 den = scale_q * 100 * scale_d;
    __int128 v = num / den, r = num % den;
    // Rounds half away from zero: den is positive and the division truncates toward zero, so the
    // remainder's magnitude decides and v steps in the sign of num. In the example 3125 * 2 <
    // 10000, so the line net stays 28435 cents.
    if ((r < 0 ? -r : r) * 2 >= den) v += num < 0 ? -1 : 1;
    it.line_net_cents = static_cast<std::int64_t>(v);
    // Groups are keyed by category and kept in order of first appearance; g is set after any
    // push_back, so a reallocation cannot leave it dangling within this iteration.
    TaxGroup* g = nullptr;
    for (auto& e : d.tax_groups)
      if (e.category == it.tax_category) g = &e;
    if (!g) {
      d.tax_groups.push_back({it.tax_category, it.tax_rate, 0, 0, 0, ""});
      g = &d.tax_groups.back();
    }
    g->net_cents += it.line_net_cents;
  }
  // Tax is computed once per group on the summed net, so roundings of single lines do not
  // accumulate in the tax.
  for (auto& g : d.tax_groups) {
    std::int64_t rate = std::stoll(g.rate);
    std::int64_t t = g.net_cents * rate;
    // Percent to cents, half away from zero: net 121135 at rate 19 gives 2301565, plus 50, divided
    // by 100 = 23016; net -1234 gives -23446, minus 50, truncated to -234.
    g.tax_cents = (t >= 0 ? t + 50 : t - 50) / 100;
    g.gross_cents = g.net_cents + g.tax_cents;
    d.totals.net_cents += g.net_cents;
    d.totals.tax_cents += g.tax_cents;
  }
  d.totals.gross_cents = d.totals.net_cents + d.totals.tax_cents;
}

// A 96 × 64 RGBA logo: an accent disc with a transparent edge.
inline std::string logo_png() {
  // Red rises with x and blue falls with y within 80..175 and 137..200, so the casts never wrap;
  // alpha is opaque only inside the ellipse inscribed in the canvas.
  const int w = 96, h = 64;
  std::vector<unsigned char> px(w * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(y * w + x) * 4];
      double dx = x - w / 2.0, dy = y - h / 2.0;
      bool in = dx * dx / (w * w / 4.0) + dy * dy / (h * h / 4.0) < 1;
      p[0] = static_cast<unsigned char>(80 + x);
      p[1] = 40;
      p[2] = static_cast<unsigned char>(200 - y);
      p[3] = in ? 255 : 0;
    }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call, with a null buffer, only reports the needed size; the second writes into a
  // buffer of that size, and resize trims it to the bytes actually written.
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

inline Issuer seller() {
  Issuer s;
  s.name = "Muster Software GmbH";
  s.address = {"Hauptstraße 5", "10115", "Berlin", "DE"};
  s.email = "rechnung@muster-software.de";
  s.phone = "+49 30 1234567";
  s.vat_id = "DE123456789";
  s.tax_number = "30/123/45678";
  s.register_court = "Amtsgericht Berlin-Charlottenburg";
  s.register_number = "HRB 123456";
  s.representatives = "Erika Muster";
  s.bank = "Commerzbank Berlin";
  s.iban = "DE89 3704 0044 0532 0130 00";
  s.bic = "COBADEFFXXX";
  s.logo_png = logo_png();
  return s;
}

// Returns a finalized invoice with fixed dates, recipient and texts but no items; callers add
// items and must then call finish().
inline Document base(const std::string& number) {
  Document d;
  d.kind = "invoice";
  d.kind_label = "Rechnung";
  d.number = number;
  d.finalized = true;
  d.issue_date = "2026-01-15";
  d.delivery_date = "2026-01-10";
  d.due_date = "2026-01-29";
  d.finalized_at = "2026-01-15T09:30:00Z";
  d.issuer = seller();
  d.recipient.company = "Beispiel AG";
  d.recipient.name = "Max Mustermann";
  d.recipient.email = "einkauf@beispiel.de";
  d.recipient.address = {"Industrieweg 12", "80331", "München", "DE"};
  d.intro = "vielen Dank für Ihren Auftrag. Wir berechnen Ihnen die folgenden Leistungen:";
  d.outro = "Mit freundlichen Grüßen";
  d.payment_terms = "Zahlbar innerhalb von 14 Tagen ohne Abzug.";
  return d;
}

// Leaves position, tax rate and line net unset for finish(); quantity and discount stay strings so
// they can be read as exact decimals.
inline Item item(std::string name, std::string qty, std::string unit, std::int64_t price,
                 TaxCategory cat = TaxCategory::standard, std::string discount = "0", std::string description = "") {
  Item it;
  it.name = std::move(name);
  it.description = std::move(description);
  it.quantity = std::move(qty);
  it.unit = std::move(unit);
  it.unit_price_cents = price;
  it.tax_category = cat;
  it.discount_percent = std::move(discount);
  return it;
}

struct Case {
  std::string name;
  Document doc;
};

inline std::vector<Case> cases() {
  std::vector<Case> out;
  {
    Document d = base("RE-2026-0001");
    // Mixes standard and reduced items, a multi-line description and two discounts, one
    // fractional, so finish() produces two tax groups and non-trivial rounding.
    d.items = {item("Beratung & Konzept", "3", "Std", 9000, TaxCategory::standard, "0",
                    "Workshop vor Ort\nAbstimmung der Anforderungen"),
               item("Fachbuch Buchhaltung", "2", "Stück", 3995, TaxCategory::reduced),
               item("Umsetzung", "1", "Pauschal", 73000, TaxCategory::standard, "10"),
               item("Wartung", "2.5", "Monat", 12999, TaxCategory::standard, "12.5")};
    d.legal_notes = {"Es gelten unsere allgemeinen Geschäftsbedingungen."};
    d.fields = {{"Auftrags-Nr.", "2026-0042"}, {"Kennzeichen", "B-XY 123"}};
    finish(d);
    out.push_back({"standard_reduced_discount", d});
  }
  {
    Document d = base("RE-2026-0002");
    // Drops the VAT id and register data and uses only categories whose rate is "0", so both
    // groups have zero tax.
    d.issuer.vat_id.clear();
    d.issuer.register_court.clear();
    d.issuer.register_number.clear();
    d.issuer.representatives.clear();
    d.issuer.name = "Grafikbüro Sonnenschein";
    d.items = {item("Logo-Entwurf", "1", "Pauschal", 45000, TaxCategory::small_business),
               item("Vortrag an der Volkshochschule", "2", "Std", 6000, TaxCategory::exempt)};
    d.legal_notes = {"Gemäß § 19 UStG wird keine Umsatzsteuer berechnet."};
    finish(d);
    out.push_back({"small_business", d});
  }
  {
    Document d = base("RE-2026-0003");
    d.recipient.company = "Bau Gesellschaft mbH";
    d.recipient.vat_id = "ATU12345678";
    d.recipient.address = {"Ringstraße 1", "1010", "Wien", "AT"};
    d.items = {item("Montage Trockenbau", "16", "Std", 5500, TaxCategory::reverse_charge)};
    d.legal_notes = {"Steuerschuldnerschaft des Leistungsempfängers (§ 13b UStG)."};
    finish(d);
    out.push_back({"reverse_charge", d});
  }
  {
    Document d = base("RE-2026-0004");
    d.recipient.company = "Société Exemple SARL";
    d.recipient.vat_id = "FR12345678901";
    d.recipient.address = {"12 Rue de la Paix", "75002", "Paris", "FR"};
    d.delivery_date.clear();
    d.items = {item("Serverschrank 42 HE", "2", "Stück", 129900, TaxCategory::intra_community)};
    d.legal_notes = {"Steuerfreie innergemeinschaftliche Lieferung."};
    finish(d);
    out.push_back({"intra_community", d});
  }
  {
    Document d = base("RE-2026-0005");
    d.recipient.company = "Beispiel Handels AG";
    d.recipient.address = {"Bahnhofstrasse 3", "8001", "Zürich", "CH"};
    d.items = {item("Messgerät Typ A", "5", "Stück", 24900, TaxCategory::zero),
               item("Transportkiste", "1", "Stück", 3500, TaxCategory::zero)};
    d.legal_notes = {"Steuerfreie Ausfuhrlieferung."};
    finish(d);
    out.push_back({"export", d});
  }
  {
    Document d = base("GS-2026-0001");
    d.kind = "credit_note";
    d.kind_label = "Gutschrift";
    d.items = {item("Gutschrift Rücksendung Fachbuch", "1", "Stück", 3995, TaxCategory::reduced),
               item("Kulanz Wartung", "1", "Monat", 5000, TaxCategory::standard)};
    finish(d);
    out.push_back({"credit_note", d});
  }
  {
    Document d = base("ST-2026-0001");
    d.kind = "cancellation";
    d.kind_label = "Storno";
    d.preceding_number = "RE-2026-0001";
    // Negative prices mirror the first document; the symmetric rounding in finish() yields exactly
    // the negated line amounts.
    d.items = {item("Beratung & Konzept", "3", "Std", -9000, TaxCategory::standard),
               item("Fachbuch Buchhaltung", "2", "Stück", -3995, TaxCategory::reduced),
               item("Umsetzung", "1", "Pauschal", -73000, TaxCategory::standard, "10")};
    finish(d);
    out.push_back({"cancellation", d});
  }
  {
    Document d = base("RE-2026-0006");
    // Enough lines to need page breaks: every third line has quantity "1.5", every fourth is
    // reduced, every seventh gets a 5 % discount and every fifth a description.
    for (int i = 1; i <= 42; ++i)
      d.items.push_back(item("Position " + std::to_string(i) + ": Arbeitsstunde Entwicklung", i % 3 ? "1" : "1.5",
                             "Std", 8500 + i, i % 4 ? TaxCategory::standard : TaxCategory::reduced,
                             i % 7 ? "0" : "5", i % 5 ? "" : "Ticket #" + std::to_string(1000 + i)));
    d.legal_notes = {"Es gelten unsere allgemeinen Geschäftsbedingungen."};
    finish(d);
    out.push_back({"many_lines", d});
  }
  {
    Document d = base("RE-2026-0007");
    // Texts carry markup-significant characters, quotes, non-Latin letters, symbols and embedded
    // newlines to exercise the writers' escaping.
    d.recipient.company = "Müller & Söhne <Bau> \"Nord\" O'Brien";
    d.recipient.name = "Łukasz Dvořák";
    d.intro = "Preise in € – inklusive „Service“ — siehe Anhang…";
    d.items = {item("Zubehör „Premium“ – Größe L — Set…", "1", "stk", 1999),
               item("A&B <Spezial> \"Zoll\" 'Teil' 5 € ✓", "3", "m²", 250, TaxCategory::standard, "0",
                    "Zeile 1\nZeile 2 mit € und ∑")};
    d.payment_terms = "Zahlbar sofort – ohne Abzug.";
    d.legal_notes = {"Hinweis: „Anführungszeichen“ & <Klammern>."};
    finish(d);
    out.push_back({"special_characters", d});
  }
  return out;
}

}  // namespace kt::invoice::testing
