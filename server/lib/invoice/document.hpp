#pragma once
// Snapshot of one commercial document as the invoice writers (PDF layout, CII XML) read it.
// Built by the server from the stored document, its items and the seller's profile; the
// writers never look anything up themselves. Money in integer cents, quantities and rates
// as exact decimal text with a point ("2.5", "19", "7.00"), dates as "YYYY-MM-DD".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kt::invoice {

// The seven tax categories of a line and of a tax group.
enum class TaxCategory { standard, reduced, zero, exempt, reverse_charge, intra_community, small_business };

struct Address {
  std::string street;
  std::string zip;
  std::string city;
  std::string country;  // ISO 3166-1 alpha-2; empty means "DE"
};

// The seller: the frozen issuer of a finalised document, else the company profile.
struct Issuer {
  std::string name;
  Address address;
  std::string email;
  std::string phone;
  std::string vat_id;      // USt-IdNr.
  std::string tax_number;  // Steuernummer
  std::string register_court;
  std::string register_number;
  std::string representatives;  // Geschäftsführung
  std::string bank;
  std::string iban;
  std::string bic;
  std::string logo_png;  // raw PNG bytes (the data URL already decoded); empty = no logo
};

struct Recipient {
  std::string company;
  std::string name;
  std::string email;
  std::string vat_id;
  Address address;
};

struct Item {
  int position = 0;          // 0-based order
  std::string name;          // first printed line; may be empty (then the description leads)
  std::string description;   // multi-line
  std::string quantity = "1";  // decimal text, > 0
  std::string unit = "Stück";  // free text; mapped to a UN/ECE code for the XML
  std::int64_t unit_price_cents = 0;  // net, may be negative
  std::string discount_percent = "0";  // decimal text 0..100
  std::int64_t line_net_cents = 0;     // after discount, as stored by the backend
  TaxCategory tax_category = TaxCategory::standard;
  std::string tax_rate = "0";  // percent, decimal text: the rate of the item's tax group
};

struct TaxGroup {
  TaxCategory category = TaxCategory::standard;
  std::string rate = "0";  // percent, decimal text
  std::int64_t net_cents = 0;
  std::int64_t tax_cents = 0;
  std::int64_t gross_cents = 0;
  std::string note;  // optional remark printed beside the rate
};

struct Totals {
  std::int64_t net_cents = 0;
  std::int64_t tax_cents = 0;
  std::int64_t gross_cents = 0;
};

// One printed custom field, already formatted (order, labels and German dates as displayed).
struct FieldRow {
  std::string label;
  std::string value;
};

enum class FontFamily { sans, serif };  // Helvetica or Times metrics
enum class Side { left, right };

struct Rgb {
  double r = 0, g = 0, b = 0;  // 0..1
};

// Blocks of the document body in print order.
enum class Block { parties, fields, intro, items, totals, legal, payment, outro };

// The resolved layout design (all layers applied). clamp() brings any values into range.
struct Design {
  double base_size = 10.5;     // pt, 7..16
  double heading_size = 15;    // pt, 10..26
  double density = 1;          // 0.8..1.5
  FontFamily font = FontFamily::sans;
  double margin_x_mm = 18;     // 6..32
  double margin_y_mm = 20;     // 6..32
  std::string accent = "#6d28d9";  // "#rrggbb"; an invalid value draws rgb(0.42, 0.16, 0.85)
  Side logo_pos = Side::left;
  double logo_size = 56;       // logo height, 28..120
  bool logo_round = true;
  double logo_border = 0;      // frame width, 0..8
  std::string logo_border_color;  // empty: the accent colour
  std::string logo_bg;            // empty: transparent
  Side recipient_pos = Side::left;
  std::vector<Block> block_order = {Block::parties, Block::fields, Block::intro, Block::items,
                                    Block::totals,  Block::legal,  Block::payment, Block::outro};
  std::vector<Block> hidden;  // only fields, intro, payment and outro can be hidden

  // Clamps numbers into their ranges, completes block_order (duplicates dropped, missing
  // blocks appended in default order) and drops hidden entries that must stay visible.
  void clamp();
  // block_order without the hidden blocks.
  std::vector<Block> visible_blocks() const;
};

struct Document {
  std::string kind = "invoice";  // invoice, quote, order_confirmation, delivery_note, credit_note, cancellation or a workspace kind
  std::string kind_label = "Rechnung";  // singular label as shown ("Rechnung", "Gutschrift" …)
  std::string number;           // empty for a draft
  bool finalized = false;
  std::string issue_date;       // YYYY-MM-DD
  std::string delivery_date;    // may be empty
  std::string due_date;         // may be empty
  std::string finalized_at;     // ISO timestamp, may be empty (the issue date is used then)
  std::string currency = "EUR";
  std::string preceding_number;  // a cancellation: the number of the cancelled invoice

  Issuer issuer;
  Recipient recipient;
  std::vector<Item> items;       // in position order
  std::vector<TaxGroup> tax_groups;
  Totals totals;

  std::string intro;
  std::string outro;
  std::string payment_terms;
  std::vector<std::string> legal_notes;
  std::vector<FieldRow> fields;

  Design design;
};

// The kinds that are tax documents and carry an electronic invoice.
bool is_tax_document_kind(const std::string& kind);

}  // namespace kt::invoice
