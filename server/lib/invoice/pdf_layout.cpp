/*
 * Lays out one invoice document on A4 PDF pages and returns the finished bytes, embedding the CII
 * XML when the document qualifies. render_invoice_pdf builds a one-shot Layout whose run() draws
 * the header on the first page, then each visible design block in order. Every block moves a
 * single cursor y_ down the page and starts new pages through ensure(). Footers are drawn last,
 * once the page count is known, by revisiting every page, and metadata and the attachment go to
 * the writer just before finish(). The free helpers format German money text and wrap text by
 * measured width.
 */
#include "lib/invoice/pdf_layout.hpp"

#include <algorithm>
#include <cmath>

#include "lib/invoice/cii_writer.hpp"
#include "lib/invoice/decimal.hpp"

namespace kt::invoice {

using pdf::Color;
using pdf::Font;

namespace {

constexpr Color kText{0.09, 0.09, 0.11};
constexpr Color kMuted{0.45, 0.45, 0.5};
constexpr Color kRule{0.85, 0.85, 0.87};
constexpr const char* kNbsp = "\xC2\xA0";

// Accepts six hex digits in any case, with or without a leading '#', and scales each channel to
// 0..1; any other length or character gives nullopt so callers fall back to a default. Example:
// "#FF8000" gives 1.0, about 0.502 and 0.0.
std::optional<Color> parse_hex(std::string_view s) {
  if (!s.empty() && s[0] == '#') s.remove_prefix(1);
  if (s.size() != 6) return std::nullopt;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') v[i] = c - '0';
    else if (c >= 'a' && c <= 'f') v[i] = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v[i] = c - 'A' + 10;
    else return std::nullopt;
  }
  return Color{(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0, (v[4] * 16 + v[5]) / 255.0};
}

// Turns an ISO YYYY-MM-DD prefix into DD.MM.YYYY and drops anything after the tenth character;
// text shorter than ten characters or without dashes at positions 4 and 7 is returned unchanged.
std::string german_date(const std::string& iso) {
  if (iso.size() < 10 || iso[4] != '-' || iso[7] != '-') return iso;
  return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
}

// Text that Decimal cannot parse is printed as given; whole numbers print without a fraction,
// others with two decimals, both with a decimal comma.
std::string quantity_text(const std::string& text) {
  auto d = Decimal::parse(text);
  if (!d) return text;
  return d->integral() ? d->plain(',') : d->fixed(2, ',');
}

// Upper case for Latin-1 letters (the kind labels are German): ä → Ä, ß → SS.
std::string upper(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 32));
    } else if (c == 0xC3 && i + 1 < s.size()) {
      // In these two-byte sequences the small letters sit 0x20 above their capitals in the second
      // byte, so that byte is shifted down, 0xB7 is kept, and 0x9F becomes "SS"; a 0xC3 as the
      // very last byte is copied unchanged by the final branch.
      unsigned char d = static_cast<unsigned char>(s[++i]);
      if (d == 0x9F) { out += "SS"; continue; }
      if (d >= 0xA0 && d <= 0xBE && d != 0xB7) d -= 0x20;
      out.push_back(static_cast<char>(c));
      out.push_back(static_cast<char>(d));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

const char* tax_mark(TaxCategory c) {
  switch (c) {
    case TaxCategory::standard: return "19 %";
    case TaxCategory::reduced: return "7 %";
    case TaxCategory::zero: return "0 %";
    case TaxCategory::exempt: return "frei";
    case TaxCategory::reverse_charge: return "§13b";
    case TaxCategory::intra_community: return "i.g.";
    case TaxCategory::small_business: return "§19";
  }
  return "";
}

// One render: built from the document and shared resources and used by a single run() call; the
// writer accumulates pages, and y_ is the top of the free space, in points from the page bottom,
// that every block moves down.
class Layout {
 public:
  Layout(const Document& doc, std::shared_ptr<const pdf::Resources> res, std::shared_ptr<const pdf::Image> logo)
      : d_(doc), w_(res), res_(*res), logo_(std::move(logo)) {
    design_ = doc.design;
    design_.clamp();
    // Scales relative to a 10.5 pt body and a 15 pt heading: a base size of 12 gives s_ of about
    // 1.14, which stretches every size and distance multiplied by it.
    s_ = design_.base_size / 10.5;
    hf_ = design_.heading_size / 15;
    dn_ = design_.density;
    // Millimetre margins converted to points at 72 per 25.4 mm; 20 mm gives about 56.7 pt.
    mx_ = design_.margin_x_mm * 72 / 25.4;
    my_ = design_.margin_y_mm * 72 / 25.4;
    left_ = mx_;
    right_ = pdf::Writer::page_width - mx_;
    top_ = pdf::Writer::page_height - my_;
    // Body content stops 52 pt above the bottom margin, keeping clear the band where footers()
    // draws its rule at my_ + 22 and its lines below.
    bottom_ = my_ + 52;
    accent_ = parse_hex(design_.accent).value_or(Color{0.42, 0.16, 0.85});
    bool serif = design_.font == FontFamily::serif;
    regular_ = serif ? Font::serif : Font::sans;
    bold_ = serif ? Font::serif_bold : Font::sans_bold;
  }

  // The order matters: blocks draw only on the current page and add pages as they go, footers need
  // the final page count, and metadata() must attach the XML before finish() writes the file.
  std::string run() {
    w_.add_page();
    y_ = top_;
    header();
    for (Block b : design_.visible_blocks()) {
      switch (b) {
        case Block::parties: parties(); break;
        case Block::fields: fields(); break;
        case Block::intro: paragraph(d_.intro); break;
        case Block::items: items(); break;
        case Block::totals: totals(); break;
        case Block::legal: legal(); break;
        case Block::payment: paragraph(d_.payment_terms); break;
        case Block::outro: paragraph(d_.outro); break;
      }
    }
    footers();
    return w_.finish(metadata());
  }

 private:
  double width(Font f, std::string_view t, double size) const { return res_.width(f, t, size); }
  void text(double x, double y, Font f, double size, Color c, std::string_view t) { w_.text(x, y, f, size, c, t); }
  void text_right(double xr, double y, Font f, double size, Color c, std::string_view t) {
    w_.text(xr - width(f, t, size), y, f, size, c, t);
  }

  // Starts a new page when `needed` does not fit above the bottom limit.
  bool ensure(double needed) {
    // Returns true only when a page was added, which items() uses to repeat the table header; the
    // cursor then restarts at the top margin.
    if (y_ - needed >= bottom_) return false;
    w_.add_page();
    y_ = top_;
    return true;
  }

  void header() {
    const double top = top_;
    double logo_h = 0;
    std::shared_ptr<const pdf::Image> img = logo_;
    // Without a pre-decoded logo the snapshot bytes are decoded here; when that yields no image,
    // the logo and its space are skipped.
    if (!img && !d_.issuer.logo_png.empty()) img = pdf::decode_png(d_.issuer.logo_png);
    if (img) {
      // The scale never enlarges and keeps the aspect ratio: width at most 130 * s_, height at
      // most logo_size. A 400 x 200 image with s_ = 1 and logo_size 60 gets k = min(0.325, 0.3, 1)
      // = 0.3, so 120 x 60 pt.
      double k = std::min({130 * s_ / img->width, design_.logo_size / img->height, 1.0});
      double lw = img->width * k, lh = img->height * k;
      double x = design_.logo_pos == Side::right ? right_ - lw : left_;
      double y = top - lh;
      // The background is filled only when logo_bg parses; round logos use a circle on the shorter
      // side.
      if (auto bg = parse_hex(design_.logo_bg)) {
        if (design_.logo_round) w_.fill_circle(x + lw / 2, y + lh / 2, std::min(lw, lh) / 2, *bg);
        else w_.fill_rect(x, y, lw, lh, *bg);
      }
      w_.image(img, x, y, lw, lh, design_.logo_round);
      if (design_.logo_border > 0) {
        Color frame = parse_hex(design_.logo_border_color).value_or(accent_);
        if (design_.logo_round) w_.stroke_circle(x + lw / 2, y + lh / 2, std::min(lw, lh) / 2, design_.logo_border, frame);
        else w_.stroke_rect(x, y, lw, lh, design_.logo_border, frame);
      }
      logo_h = lh + 10 * dn_;
    }
    const bool logo_left = design_.logo_pos == Side::left;
    // Seller column.
    double ly = top - (logo_left ? logo_h : 0) - 12 * s_;
    text(left_, ly, bold_, 14 * s_, kText, d_.issuer.name);
    const Address& a = d_.issuer.address;
    std::string zip_city = a.zip + (a.zip.empty() || a.city.empty() ? "" : " ") + a.city;
    double line = ly - 15 * s_ * dn_;
    // The cast gives both list elements the same pointer type so the initializer list can be
    // deduced; ly ends on the last printed line so the body starts below it.
    for (const std::string* l : {&a.street, static_cast<const std::string*>(&zip_city)}) {
      if (l->empty()) continue;
      text(left_, line, regular_, 8.5 * s_, kMuted, *l);
      ly = line;
      line -= 11 * s_ * dn_;
    }
    // Title column.
    double ry = top - (logo_left ? 0 : logo_h) - 10 * s_ * hf_;
    text_right(right_, ry, bold_, 10 * s_ * hf_, accent_, upper(d_.kind_label));
    ry -= 18 * s_ * hf_;
    text_right(right_, ry, bold_, 14 * s_ * hf_, kText, d_.number.empty() ? "Entwurf" : d_.number);
    // The body starts below the lower of the two columns, so neither a long address nor a large
    // title overlaps the accent rule.
    y_ = std::min(ly, ry) - 8 * s_ - 4 * dn_;
    w_.fill_rect(left_, y_ + 8 * dn_ - 1 - 6 * dn_, right_ - left_, 2, accent_);
    y_ -= 6 * dn_ + 12 * dn_;
  }

  void gap() { y_ -= 14 * s_ * dn_; }

  void parties() {
    const Recipient& r = d_.recipient;
    std::vector<std::pair<std::string, bool>> rec;  // text, bold
    std::string zip_city = r.address.zip + (r.address.zip.empty() || r.address.city.empty() ? "" : " ") + r.address.city;
    if (!r.company.empty()) rec.push_back({r.company, true});
    if (!r.name.empty()) rec.push_back({r.name, r.company.empty()});
    // Without company and name the block shows a muted placeholder and no address lines.
    if (rec.empty()) {
      rec.push_back({"— kein Empfänger gewählt —", false});
    } else {
      if (!r.address.street.empty()) rec.push_back({r.address.street, false});
      if (!zip_city.empty()) rec.push_back({zip_city, false});
    }
    std::vector<std::pair<std::string, std::string>> meta = {
        {d_.kind_label + "-Nr.", d_.number.empty() ? "—" : d_.number},
        {"Datum", d_.issue_date.empty() ? "—" : german_date(d_.issue_date)}};
    if (!d_.delivery_date.empty()) meta.push_back({"Leistungsdatum", german_date(d_.delivery_date)});
    if (!d_.due_date.empty()) meta.push_back({"Fällig", german_date(d_.due_date)});

    // One extra row covers the label above the recipient lines, and the taller column decides.
    // Three recipient lines and four meta rows at s_ = dn_ = 1 need (4 * 13 + 20) = 72 pt.
    double needed = (std::max(rec.size() + 1, meta.size()) * 13 + 20) * s_ * dn_;
    ensure(needed);
    const bool rec_right = design_.recipient_pos == Side::right;
    double rx = rec_right ? right_ - 210 * s_ : left_;
    double y = y_ - 8 * s_;
    text(rx, y, bold_, 8 * s_, accent_, "EMPFÄNGER");
    for (auto& [t, b] : rec) {
      y -= 13 * s_ * dn_;
      text(rx, y, b ? bold_ : regular_, 10 * s_, rec.size() == 1 && r.company.empty() && r.name.empty() ? kMuted : kText, t);
    }
    y = y_ - 8 * s_;
    for (auto& [label, value] : meta) {
      // The meta rows take the side the recipient leaves free: label and value left-aligned on the
      // left, or right-aligned pairs ending at the right margin.
      if (rec_right) {
        text(left_, y, regular_, 9 * s_, kMuted, label);
        text(left_ + 96 * s_, y, bold_, 9 * s_, kText, value);
      } else {
        text_right(right_ - 92 * s_, y, regular_, 9 * s_, kMuted, label);
        text_right(right_, y, bold_, 9 * s_, kText, value);
      }
      y -= 13 * s_ * dn_;
    }
    y_ -= needed;
  }

  void fields() {
    if (d_.fields.empty()) return;
    double lw = 0;
    // The label column is the widest bold label plus 12 * s_, capped at 170 * s_; values wrap in
    // the width that remains.
    for (auto& f : d_.fields) lw = std::max(lw, width(bold_, f.label, 8.5 * s_));
    lw = std::min(170 * s_, lw + 12 * s_);
    const double step = 12 * s_ * dn_;
    for (auto& f : d_.fields) {
      auto lines = wrap_text(res_, regular_, 9 * s_, f.value, right_ - left_ - lw);
      // A field's rows stay on one page; wrap_text returns at least one line, so an empty value
      // still takes one row.
      ensure(std::max<std::size_t>(1, lines.size()) * step);
      text(left_, y_ - 9 * s_, bold_, 8.5 * s_, accent_, f.label);
      double y = y_ - 9 * s_;
      for (auto& l : lines) {
        text(left_ + lw, y, regular_, 9 * s_, kText, l);
        y -= step;
      }
      y_ -= std::max<std::size_t>(1, lines.size()) * step;
    }
    gap();
  }

  void paragraph(const std::string& t) {
    if (t.empty()) return;
    auto lines = wrap_text(res_, regular_, 9 * s_, t, right_ - left_);
    const double step = 12 * s_ * dn_;
    // The block moves to a new page whole when it fits on one; longer text breaks by line.
    if (lines.size() * step <= top_ - bottom_) ensure(lines.size() * step);
    for (auto& l : lines) {
      ensure(step);
      text(left_, y_ - 9 * s_, regular_, 9 * s_, kText, l);
      y_ -= step;
    }
    gap();
  }

  // Column anchors are measured from the right margin and scaled, so only the description column
  // changes with the page margins; quantity, price and tax values are right-aligned to these
  // edges.
  double qty_x() const { return right_ - 185 * s_; }
  double price_x() const { return right_ - 115 * s_; }
  double tax_x() const { return right_ - 58 * s_; }
  double desc_x() const { return left_ + 24 * s_; }
  double desc_w() const { return qty_x() - 64 * s_ - desc_x(); }

  void item_header() {
    const double size = 8 * s_;
    w_.line(left_, y_, right_, y_, 0.7, kRule);
    double base = y_ - 11 * s_ * dn_;
    text(left_, base, bold_, size, kMuted, "Pos");
    text(desc_x(), base, bold_, size, kMuted, "Beschreibung");
    text_right(qty_x(), base, bold_, size, kMuted, "Menge");
    text_right(price_x(), base, bold_, size, kMuted, "Einzelpreis");
    text_right(tax_x(), base, bold_, size, kMuted, "USt");
    text_right(right_, base, bold_, size, kMuted, "Betrag");
    y_ -= 16 * s_ * dn_;
    w_.line(left_, y_, right_, y_, 0.7, kRule);
    y_ -= 4 * s_ * dn_;
  }

  void items() {
    const double header_h = 20 * s_ * dn_;
    if (d_.items.empty()) {
      ensure(header_h + 15 * s_ * dn_);
      item_header();
      text(desc_x(), y_ - 10 * s_, regular_, 9 * s_, kMuted, "Noch keine Positionen.");
      y_ -= 15 * s_ * dn_;
      gap();
      return;
    }
    bool first = true;
    int index = 0;
    for (auto& it : d_.items) {
      ++index;
      std::vector<std::string> lines;
      // Without a name the description becomes the main text; head keeps the main-text lines apart
      // so later lines can tell main text from the smaller, muted description.
      std::vector<std::string> head = wrap_text(res_, regular_, 9 * s_, it.name.empty() ? it.description : it.name, desc_w());
      lines = head;
      if (!it.name.empty() && !it.description.empty()) {
        auto more = wrap_text(res_, regular_, 8.5 * s_, it.description, desc_w());
        lines.insert(lines.end(), more.begin(), more.end());
      }
      if (lines.empty()) lines.push_back("");
      auto disc = Decimal::parse(it.discount_percent);
      bool discounted = disc && !disc->zero();
      // Row height is 12 for the first line, 11 for each further line, 11 for the discount note
      // and 3 padding, all scaled. Three lines with a discount give (12 + 22 + 11 + 3) = 48 pt at
      // unit scale.
      double h = (12 + 11 * (lines.size() - 1) + (discounted ? 11 : 0) + 3) * s_ * dn_;
      // The first row must fit together with the header so the header never ends a page alone;
      // later rows repeat the header only after ensure() broke the page.
      if (first) {
        ensure(header_h + h);
        item_header();
        first = false;
      } else if (ensure(h)) {
        item_header();
      }
      double base = y_ - 10 * s_ * dn_;
      text(left_, base, regular_, 9 * s_, kMuted, std::to_string(index));
      text(desc_x(), base, regular_, 9 * s_, kText, lines[0]);
      std::string qty = quantity_text(it.quantity);
      if (!it.unit.empty()) qty += " " + it.unit;
      text_right(qty_x(), base, regular_, 9 * s_, kText, qty);
      text_right(price_x(), base, regular_, 9 * s_, kText, money_text(it.unit_price_cents));
      text_right(tax_x(), base, regular_, 9 * s_, kMuted, tax_mark(it.tax_category));
      text_right(right_, base, bold_, 9 * s_, kText, money_text(it.line_net_cents));
      for (std::size_t i = 1; i < lines.size(); ++i) {
        base -= 11 * s_ * dn_;
        bool name_line = i < head.size();
        text(desc_x(), base, regular_, name_line ? 9 * s_ : 8.5 * s_, name_line ? kText : kMuted, lines[i]);
      }
      if (discounted) {
        base -= 11 * s_ * dn_;
        text(desc_x(), base, regular_, 8 * s_, kMuted, "abzüglich " + disc->plain(',') + " % Rabatt");
      }
      y_ -= h;
    }
    w_.line(left_, y_, right_, y_, 0.7, kRule);
    gap();
  }

  void totals() {
    const double step = 15 * s_ * dn_;
    // Room for the net row, one row per tax group, the accent rule and the gross row, so the
    // totals block never splits across pages.
    double needed = (d_.tax_groups.size() + 1) * step + 10 * dn_ + 20 * s_ * hf_ * dn_ + 6 * s_;
    ensure(needed);
    const double lx = right_ - 130 * s_;
    w_.line(right_ - 210 * s_, y_, right_, y_, 0.7, kRule);
    double y = y_ - 13 * s_ * dn_;
    text_right(lx, y, regular_, 9.5 * s_, kMuted, "Nettobetrag");
    text_right(right_, y, regular_, 9.5 * s_, kText, money_text(d_.totals.net_cents));
    for (auto& g : d_.tax_groups) {
      y -= step;
      auto rate = Decimal::parse(g.rate);
      // A positive parsed rate is printed with its value; an unparsable or non-positive rate gets
      // the generic label.
      std::string label = rate && rate->units > 0 ? "zzgl. " + rate->plain(',') + " % USt." : "Umsatzsteuer";
      text_right(lx, y, regular_, 9.5 * s_, kMuted, label);
      text_right(right_, y, regular_, 9.5 * s_, kText, money_text(g.tax_cents));
    }
    y -= 8 * dn_;
    w_.line(right_ - 210 * s_, y, right_, y, 1.4, accent_);
    y -= 16 * s_ * hf_ * dn_;
    const double big = 10.5 * s_ * hf_;
    text_right(lx, y, bold_, big, accent_, "Gesamtbetrag");
    text_right(right_, y, bold_, big, accent_, money_text(d_.totals.gross_cents));
    y_ = y - 6 * s_;
    gap();
  }

  void legal() {
    // All notes are wrapped and joined first, so the keep-together rule below treats them as one
    // block.
    std::vector<std::string> lines;
    for (auto& n : d_.legal_notes) {
      auto l = wrap_text(res_, regular_, 8.5 * s_, n, right_ - left_);
      lines.insert(lines.end(), l.begin(), l.end());
    }
    if (lines.empty()) return;
    const double step = 11 * s_ * dn_;
    if (lines.size() * step <= top_ - bottom_) ensure(lines.size() * step);
    for (auto& l : lines) {
      ensure(step);
      text(left_, y_ - 8.5 * s_, regular_, 8.5 * s_, kText, l);
      y_ -= step;
    }
    gap();
  }

  void footers() {
    const Issuer& i = d_.issuer;
    std::string zip_city = i.address.zip + (i.address.zip.empty() || i.address.city.empty() ? "" : " ") + i.address.city;
    // Three footer columns: issuer address, tax and register data, bank details; empty values are
    // skipped so no column has gaps.
    std::vector<std::string> cols[3];
    for (const std::string& s : {i.name, i.address.street, zip_city})
      if (!s.empty()) cols[0].push_back(s);
    if (!i.tax_number.empty()) cols[1].push_back("Steuernummer: " + i.tax_number);
    if (!i.vat_id.empty()) cols[1].push_back("USt-IdNr.: " + i.vat_id);
    if (!i.register_court.empty() && !i.register_number.empty())
      cols[1].push_back(i.register_court + ", " + i.register_number);
    if (!i.representatives.empty()) cols[1].push_back("Geschäftsführung: " + i.representatives);
    if (!i.bank.empty()) cols[2].push_back(i.bank);
    if (!i.iban.empty()) cols[2].push_back("IBAN: " + i.iban);
    if (!i.bic.empty()) cols[2].push_back("BIC: " + i.bic);
    const int pages = w_.page_count();
    const double col_w = (right_ - left_) / 3;
    // Runs after all content, so every page gets the footer and the correct page total; footer
    // text uses a fixed 7 pt, unaffected by the design scale.
    for (int p = 0; p < pages; ++p) {
      w_.select_page(p);
      w_.line(left_, my_ + 22, right_, my_ + 22, 0.7, kRule);
      for (int c = 0; c < 3; ++c) {
        double y = my_ + 10;
        for (auto& l : cols[c]) {
          text(left_ + c * col_w, y, regular_, 7, kMuted, l);
          y -= 9;
        }
      }
      if (pages > 1)
        text_right(right_, my_ + 1, regular_, 7, kMuted,
                   "Seite " + std::to_string(p + 1) + " von " + std::to_string(pages));
    }
  }

  pdf::Metadata metadata() {
    pdf::Metadata m;
    // Documents without a number get no title and never carry e-invoice data.
    if (d_.number.empty()) {
      m.producer = m.creator = "Kontorra";
      return m;
    }
    m.title = d_.kind_label + " " + d_.number;
    m.producer = m.creator = "Kontorra";
    if (carries_einvoice(d_)) {
      // The finalisation time dates both the document and its attachment, falling back to the
      // issue date.
      std::string when = d_.finalized_at.empty() ? d_.issue_date : d_.finalized_at;
      m.subject = "ZUGFeRD/Factur-X EN 16931";
      m.created = m.modified = when;
      m.factur_x_file = "factur-x.xml";
      pdf::Attachment a;
      a.name = "factur-x.xml";
      a.mime = "text/xml";
      a.description = "Factur-X/ZUGFeRD Invoice (EN 16931)";
      a.data = cii_xml(d_);
      a.created = a.modified = when;
      a.relationship = "Data";
      w_.attach(std::move(a));
    }
    return m;
  }

  const Document& d_;
  pdf::Writer w_;
  const pdf::Resources& res_;
  std::shared_ptr<const pdf::Image> logo_;
  Design design_;
  double s_, hf_, dn_, mx_, my_, left_, right_, top_, bottom_, y_ = 0;
  Color accent_;
  Font regular_, bold_;
};

}  // namespace

// A document needs all three: finalised, numbered and of a tax document kind.
bool carries_einvoice(const Document& doc) {
  return doc.finalized && !doc.number.empty() && is_tax_document_kind(doc.kind);
}

std::string money_text(std::int64_t cents) {
  bool neg = cents < 0;
  // Negating as unsigned keeps the magnitude of the most negative int64 without signed overflow.
  std::uint64_t v = neg ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  std::string euros = std::to_string(v / 100);
  std::string grouped;
  for (std::size_t i = 0; i < euros.size(); ++i) {
    // A dot goes before each digit whose remaining digit count is a multiple of three: "1234"
    // becomes "1.234", so 123456 cents prints as 1.234,56.
    if (i > 0 && (euros.size() - i) % 3 == 0) grouped.push_back('.');
    grouped.push_back(euros[i]);
  }
  char dec[4];
  std::snprintf(dec, sizeof dec, "%02u", static_cast<unsigned>(v % 100));
  return (neg ? "-" : "") + grouped + "," + dec + kNbsp + "€";
}

std::vector<std::string> wrap_text(const pdf::Resources& res, pdf::Font font, double size, std::string_view text,
                                   double max_width) {
  std::vector<std::string> out;
  std::string t;
  for (char c : text)
    if (c != '\r') t.push_back(c);
  std::size_t start = 0;
  while (true) {
    std::size_t nl = t.find('\n', start);
    std::string_view para(t.data() + start, (nl == std::string::npos ? t.size() : nl) - start);
    std::string line;
    std::size_t i = 0;
    bool any = false;
    // Runs of spaces and tabs collapse to a single space, and leading or trailing ones vanish.
    while (i < para.size()) {
      while (i < para.size() && (para[i] == ' ' || para[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < para.size() && para[j] != ' ' && para[j] != '\t') ++j;
      if (j == i) break;
      std::string_view word = para.substr(i, j - i);
      std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
      // The first word of a line is always taken, so a word wider than max_width gets a line of
      // its own.
      if (line.empty() || res.width(font, candidate, size) <= max_width) {
        line = std::move(candidate);
      } else {
        out.push_back(std::move(line));
        line = std::string(word);
      }
      any = true;
      i = j;
    }
    // A paragraph without words still yields one empty line, so blank lines and empty input keep
    // their place and the result is never empty.
    if (any) out.push_back(std::move(line));
    else out.emplace_back();
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string render_invoice_pdf(const Document& doc, std::shared_ptr<const pdf::Resources> resources,
                               std::shared_ptr<const pdf::Image> logo) {
  return Layout(doc, std::move(resources), std::move(logo)).run();
}

}  // namespace kt::invoice
