// The PDF object graph is built in one go in finish(): pages record their content and the
// glyphs they use while drawing; fonts are subset once the glyph sets are known.
#define POINTERHOLDER_TRANSITION 4
#include "lib/pdf/writer.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEFStreamObjectHelper.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "lib/pdf/fonts_internal.hpp"

namespace kt::pdf {
namespace {

using QOH = QPDFObjectHandle;

// Appends a number with at most three decimals, trims trailing zeros and the point, then adds a
// space: 12.5 gives "12.5 " and 3.0 gives "3 ". Magnitudes below 0.0005 become 0 first; otherwise
// -0.0002 would print -0.000 and trim to -0.
void num(std::string& out, double v) {
  char buf[32];
  if (std::fabs(v) < 0.0005) v = 0;
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  char* end = r.ptr;
  while (end > buf && end[-1] == '0') --end;
  if (end > buf && end[-1] == '.') --end;
  out.append(buf, end);
  out.push_back(' ');
}

// Writes r, g and b, then the operator. Callers pass rg for the fill colour and RG for the stroke
// colour.
void color_op(std::string& out, Color c, const char* op) {
  num(out, c.r);
  num(out, c.g);
  num(out, c.b);
  out += op;
  out.push_back('\n');
}

// Circle path from four Bézier arcs.
void circle_path(std::string& out, double cx, double cy, double r) {
  // k is r times 4/3(√2−1), the handle length that makes a cubic Bézier quarter arc follow a
  // circle closely. The path starts at the rightmost point and runs counter-clockwise.
  const double k = 0.5522847498 * r;
  num(out, cx + r); num(out, cy); out += "m\n";
  num(out, cx + r); num(out, cy + k); num(out, cx + k); num(out, cy + r); num(out, cx); num(out, cy + r); out += "c\n";
  num(out, cx - k); num(out, cy + r); num(out, cx - r); num(out, cy + k); num(out, cx - r); num(out, cy); out += "c\n";
  num(out, cx - r); num(out, cy - k); num(out, cx - k); num(out, cy - r); num(out, cx); num(out, cy - r); out += "c\n";
  num(out, cx + k); num(out, cy - r); num(out, cx + r); num(out, cy - k); num(out, cx + r); num(out, cy); out += "c\n";
}

// Replaces the five XML special characters with entities; every other byte, UTF-8 included, passes
// unchanged.
std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

struct Instant {
  std::string date;  // YYYYMMDD
  std::string time;  // HHMMSS
  std::string zone;  // "Z", "+01:00"
};

// Accepts YYYY-MM-DD, optionally followed by T or a space and HH:MM:SS, fractional seconds and an
// offset. A bad date throws std::invalid_argument. A missing or malformed time gives 000000 and
// zone Z. Only a nonzero ±HH:MM offset is kept; Z, zero offsets and anything else count as UTC.
Instant parse_instant(std::string_view iso) {
  auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if (iso.size() < 10 || iso[4] != '-' || iso[7] != '-' || !digits(iso.substr(0, 4)) ||
      !digits(iso.substr(5, 2)) || !digits(iso.substr(8, 2)))
    throw std::invalid_argument("not an ISO date: " + std::string(iso));
  Instant t{std::string(iso.substr(0, 4)) + std::string(iso.substr(5, 2)) + std::string(iso.substr(8, 2)), "000000", "Z"};
  if (iso.size() >= 19 && (iso[10] == 'T' || iso[10] == ' ') && iso[13] == ':' && iso[16] == ':' &&
      digits(iso.substr(11, 2)) && digits(iso.substr(14, 2)) && digits(iso.substr(17, 2))) {
    t.time = std::string(iso.substr(11, 2)) + std::string(iso.substr(14, 2)) + std::string(iso.substr(17, 2));
    std::string_view rest = iso.substr(19);
    if (!rest.empty() && rest[0] == '.') {  // fractions of a second are dropped
      std::size_t i = 1;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
      rest = rest.substr(i);
    }
    if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
        digits(rest.substr(1, 2)) && digits(rest.substr(4, 2)) && rest != "+00:00" && rest != "-00:00")
      t.zone = std::string(rest);
  }
  return t;
}

}  // namespace

std::string pdf_date(std::string_view iso) {
  Instant t = parse_instant(iso);
  // PDF date offsets use apostrophes: +02:00 becomes +02'00', and UTC becomes +00'00'.
  std::string z = t.zone == "Z" ? "+00'00'" : t.zone.substr(0, 3) + "'" + t.zone.substr(4, 2) + "'";
  return "D:" + t.date + t.time + z;
}

// Rebuilds the ISO form with seconds and an explicit offset, writing UTC as +00:00.
std::string xmp_date(std::string_view iso) {
  Instant t = parse_instant(iso);
  return t.date.substr(0, 4) + "-" + t.date.substr(4, 2) + "-" + t.date.substr(6, 2) + "T" +
         t.time.substr(0, 2) + ":" + t.time.substr(2, 2) + ":" + t.time.substr(4, 2) +
         (t.zone == "Z" ? "+00:00" : t.zone);
}

Writer::Writer(std::shared_ptr<const Resources> resources) : res_(std::move(resources)) {
  // Makes one glyph-to-code-point table per font index; use_glyphs fills each on first use.
  glyph_to_cp_.resize(4);
}
Writer::~Writer() = default;

int Writer::add_page() {
  pages_.emplace_back();
  current_ = static_cast<int>(pages_.size()) - 1;
  return current_;
}

// Throws std::out_of_range for a bad index. Drawing then goes to the selected page until another
// add_page or select_page.
void Writer::select_page(int index) {
  if (index < 0 || index >= page_count()) throw std::out_of_range("no such page");
  current_ = index;
}

// Drawing before any add_page creates the first page here.
std::string& Writer::out() {
  if (current_ < 0) add_page();
  return pages_[current_].content;
}

// Appends four hex digits per glyph id, the two-byte codes of Identity-H, and records which code
// point each glyph stands for. The first code point to reach a glyph wins. A glyph reached through
// the space or '?' fallback records ' ' or '?', so copied text matches what is shown. Since code
// point 0 maps to ' ', recorded values are never 0, and make_font reads nonzero as used.
void Writer::use_glyphs(Font font, std::string_view utf8, std::string& hex) {
  int fi = static_cast<int>(font);
  const auto& f = res_->impl->fonts[fi];
  auto& used = glyph_to_cp_[fi];
  // Sized to the font's glyph count on first use, so every id from glyph_for indexes it.
  if (used.empty()) used.assign(f.widths.size(), 0);
  font_used_[fi] = true;
  static const char* digits = "0123456789ABCDEF";
  detail::each_code_point(utf8, [&](char32_t cp) {
    std::uint16_t g = detail::glyph_for(f, cp);
    if (!used[g]) {
      char32_t shown = cp;
      if (g == f.space && cp != ' ') shown = ' ';
      else if (g == f.question && cp != '?') shown = '?';
      used[g] = shown;
    }
    hex.push_back(digits[(g >> 12) & 15]);
    hex.push_back(digits[(g >> 8) & 15]);
    hex.push_back(digits[(g >> 4) & 15]);
    hex.push_back(digits[g & 15]);
  });
}

// Empty text writes nothing and leaves the font unmarked. The resource name /F0 to /F3 is the
// font's index, matching the keys finish() gives the fonts.
void Writer::text(double x, double y, Font font, double size, Color color, std::string_view utf8) {
  if (utf8.empty()) return;
  std::string hex;
  hex.reserve(utf8.size() * 4);
  use_glyphs(font, utf8, hex);
  std::string& o = out();
  o += "BT\n";
  color_op(o, color, "rg");
  o += "/F";
  o.push_back(static_cast<char>('0' + static_cast<int>(font)));
  o.push_back(' ');
  num(o, size);
  o += "Tf\n";
  num(o, x);
  num(o, y);
  o += "Td\n<";
  o += hex;
  o += "> Tj\nET\n";
}

void Writer::line(double x1, double y1, double x2, double y2, double width, Color color) {
  std::string& o = out();
  color_op(o, color, "RG");
  num(o, width); o += "w\n";
  num(o, x1); num(o, y1); o += "m\n";
  num(o, x2); num(o, y2); o += "l\nS\n";
}

void Writer::fill_rect(double x, double y, double w, double h, Color color) {
  std::string& o = out();
  color_op(o, color, "rg");
  num(o, x); num(o, y); num(o, w); num(o, h); o += "re\nf\n";
}

void Writer::stroke_rect(double x, double y, double w, double h, double width, Color color) {
  std::string& o = out();
  color_op(o, color, "RG");
  num(o, width); o += "w\n";
  num(o, x); num(o, y); num(o, w); num(o, h); o += "re\nS\n";
}

void Writer::fill_circle(double cx, double cy, double r, Color color) {
  std::string& o = out();
  color_op(o, color, "rg");
  circle_path(o, cx, cy, r);
  o += "f\n";
}

void Writer::stroke_circle(double cx, double cy, double r, double width, Color color) {
  std::string& o = out();
  color_op(o, color, "RG");
  num(o, width); o += "w\n";
  circle_path(o, cx, cy, r);
  o += "S\n";
}

// Images are deduplicated by pointer, and the position in images_ names the XObject, /Im0 upward.
// The q/Q pair confines the clip and the matrix. With clip_circle, the circle inscribed in the box
// becomes the clip path; W n clips without painting. cm maps the image's unit square to w by h at
// x, y.
void Writer::image(std::shared_ptr<const Image> img, double x, double y, double w, double h, bool clip_circle) {
  if (!img) return;
  std::size_t i = 0;
  while (i < images_.size() && images_[i] != img) ++i;
  if (i == images_.size()) images_.push_back(std::move(img));
  std::string& o = out();
  o += "q\n";
  if (clip_circle) {
    circle_path(o, x + w / 2, y + h / 2, std::min(w, h) / 2);
    o += "W n\n";
  }
  num(o, w); o += "0 0 "; num(o, h); num(o, x); num(o, y); o += "cm\n/Im";
  o += std::to_string(i);
  o += " Do\nQ\n";
}

void Writer::attach(Attachment file) { attachments_.push_back(std::move(file)); }

namespace {

// Only labels the data /FlateDecode, so callers must pass bytes that are already zlib-compressed.
// The entries of dict_entries are copied into the stream dictionary.
QOH flate_stream(QPDF& pdf, std::string data, QOH dict_entries = QOH::newDictionary()) {
  QOH s = QOH::newStream(&pdf);
  for (auto& key : dict_entries.getKeys()) s.getDict().replaceKey(key, dict_entries.getKey(key));
  s.replaceStreamData(std::move(data), QOH::newName("/FlateDecode"), QOH::newNull());
  return s;
}

// Gives UTF-16BE hex for ToUnicode, as a surrogate pair above the BMP: U+1F600 gives D83DDE00.
std::string utf16_hex(char32_t cp) {
  char buf[16];
  if (cp >= 0x10000) {
    cp -= 0x10000;
    std::snprintf(buf, sizeof buf, "%04X%04X", unsigned(0xD800 + (cp >> 10)), unsigned(0xDC00 + (cp & 0x3FF)));
  } else {
    std::snprintf(buf, sizeof buf, "%04X", unsigned(cp));
  }
  return buf;
}

// Builds a Type0 font with Identity-H encoding over a CIDFontType2 descendant that embeds a
// subset. Glyph ids come in ascending order from the nonzero entries of used, and the subset comes
// from the shared cache.
QOH make_font(QPDF& pdf, const Resources::Impl& impl, int fi, const std::vector<std::uint32_t>& used) {
  const auto& f = impl.fonts[fi];
  std::vector<std::uint16_t> gids;
  for (std::size_t g = 0; g < used.size(); ++g)
    if (used[g]) gids.push_back(static_cast<std::uint16_t>(g));
  auto sub = impl.subset(fi, gids);
  // A subset font's name is the six-letter tag, a plus sign and the base name.
  const std::string name = "/" + sub->tag + "+" + f.base_name;

  QOH file = flate_stream(pdf, sub->deflated);
  // /Length1 is the uncompressed TrueType length.
  file.getDict().replaceKey("/Length1", QOH::newInteger(static_cast<long long>(sub->length)));

  QOH desc = QOH::newDictionary();
  desc.replaceKey("/Type", QOH::newName("/FontDescriptor"));
  desc.replaceKey("/FontName", QOH::newName(name));
  desc.replaceKey("/Flags", QOH::newInteger(f.flags));
  desc.replaceKey("/FontBBox", QOH::newArray({QOH::newInteger(f.bbox[0]), QOH::newInteger(f.bbox[1]),
                                              QOH::newInteger(f.bbox[2]), QOH::newInteger(f.bbox[3])}));
  desc.replaceKey("/ItalicAngle", QOH::newInteger(0));
  desc.replaceKey("/Ascent", QOH::newInteger(f.ascent));
  desc.replaceKey("/Descent", QOH::newInteger(f.descent));
  desc.replaceKey("/CapHeight", QOH::newInteger(f.cap_height));
  // Odd font indices are the bold faces in load order.
  desc.replaceKey("/StemV", QOH::newInteger(fi % 2 ? 120 : 80));
  desc.replaceKey("/FontFile2", pdf.makeIndirectObject(file));

  // /W in runs of consecutive glyph ids.
  QOH w = QOH::newArray();
  // Consecutive ids share one entry: glyphs 3, 4, 5 and 9 give [3 [w3 w4 w5] 9 [w9]].
  for (std::size_t i = 0; i < gids.size();) {
    std::size_t j = i;
    QOH run = QOH::newArray();
    while (j < gids.size() && gids[j] == gids[i] + (j - i)) run.appendItem(QOH::newInteger(f.widths[gids[j++]]));
    w.appendItem(QOH::newInteger(gids[i]));
    w.appendItem(run);
    i = j;
  }

  QOH cid = QOH::newDictionary();
  cid.replaceKey("/Type", QOH::newName("/Font"));
  cid.replaceKey("/Subtype", QOH::newName("/CIDFontType2"));
  cid.replaceKey("/BaseFont", QOH::newName(name));
  QOH info = QOH::newDictionary();
  info.replaceKey("/Registry", QOH::newString("Adobe"));
  info.replaceKey("/Ordering", QOH::newString("Identity"));
  info.replaceKey("/Supplement", QOH::newInteger(0));
  cid.replaceKey("/CIDSystemInfo", info);
  cid.replaceKey("/FontDescriptor", pdf.makeIndirectObject(desc));
  cid.replaceKey("/DW", QOH::newInteger(1000));
  cid.replaceKey("/W", w);
  // Identity holds because the subset retained the original glyph ids.
  cid.replaceKey("/CIDToGIDMap", QOH::newName("/Identity"));

  // The raw code points in glyph order form the cache key. If the last document using this subset
  // mapped every glyph to the same characters, its compressed CMap is reused.
  std::string cps;
  cps.reserve(gids.size() * sizeof(std::uint32_t));
  for (auto g : gids) cps.append(reinterpret_cast<const char*>(&used[g]), sizeof(std::uint32_t));
  std::string cmap_deflated;
  {
    std::lock_guard lock(sub->cmap_mu);
    if (sub->cmap_key == cps) cmap_deflated = sub->cmap_deflated;
  }
  if (cmap_deflated.empty()) {
    std::string cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    // Entries go in blocks of at most 100, the limit for one beginbfchar section.
    for (std::size_t i = 0; i < gids.size(); i += 100) {
      std::size_t n = std::min<std::size_t>(100, gids.size() - i);
      cmap += std::to_string(n) + " beginbfchar\n";
      for (std::size_t k = i; k < i + n; ++k) {
        char g[8];
        std::snprintf(g, sizeof g, "%04X", unsigned(gids[k]));
        cmap += "<" + std::string(g) + "> <" + utf16_hex(used[gids[k]]) + ">\n";
      }
      cmap += "endbfchar\n";
    }
    cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    cmap_deflated = detail::deflate(cmap);
    // The CMap is built outside the lock, so whichever thread stores last sets the cached copy.
    std::lock_guard lock(sub->cmap_mu);
    sub->cmap_key = cps;
    sub->cmap_deflated = cmap_deflated;
  }

  QOH type0 = QOH::newDictionary();
  type0.replaceKey("/Type", QOH::newName("/Font"));
  type0.replaceKey("/Subtype", QOH::newName("/Type0"));
  type0.replaceKey("/BaseFont", QOH::newName(name));
  type0.replaceKey("/Encoding", QOH::newName("/Identity-H"));
  type0.replaceKey("/DescendantFonts", QOH::newArray({pdf.makeIndirectObject(cid)}));
  type0.replaceKey("/ToUnicode", pdf.makeIndirectObject(flate_stream(pdf, std::move(cmap_deflated))));
  return pdf.makeIndirectObject(type0);
}

// Builds an RGB image XObject; an alpha plane becomes a /DeviceGray soft mask of the same size.
QOH make_image(QPDF& pdf, const Image& img) {
  auto dict = [&](const char* cs) {
    QOH d = QOH::newDictionary();
    d.replaceKey("/Type", QOH::newName("/XObject"));
    d.replaceKey("/Subtype", QOH::newName("/Image"));
    d.replaceKey("/Width", QOH::newInteger(img.width));
    d.replaceKey("/Height", QOH::newInteger(img.height));
    d.replaceKey("/ColorSpace", QOH::newName(cs));
    d.replaceKey("/BitsPerComponent", QOH::newInteger(8));
    return d;
  };
  QOH d = dict("/DeviceRGB");
  if (!img.alpha_deflated.empty())
    d.replaceKey("/SMask", pdf.makeIndirectObject(flate_stream(pdf, img.alpha_deflated, dict("/DeviceGray"))));
  return pdf.makeIndirectObject(flate_stream(pdf, img.rgb_deflated, d));
}

// The XMP packet; built from the same record as the information dictionary.
std::string xmp_packet(const Metadata& m) {
  // Declares PDF/A-3B, then adds each field only when it is non-empty. Dates go through xmp_date,
  // so a malformed date throws here.
  std::string x =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">\n"
      "<pdfaid:part>3</pdfaid:part>\n<pdfaid:conformance>B</pdfaid:conformance>\n</rdf:Description>\n"
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
      "<dc:format>application/pdf</dc:format>\n";
  if (!m.title.empty())
    x += "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" + xml_escape(m.title) + "</rdf:li></rdf:Alt></dc:title>\n";
  if (!m.subject.empty())
    x += "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" + xml_escape(m.subject) +
         "</rdf:li></rdf:Alt></dc:description>\n";
  x += "</rdf:Description>\n";
  if (!m.producer.empty())
    x += "<rdf:Description rdf:about=\"\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n<pdf:Producer>" +
         xml_escape(m.producer) + "</pdf:Producer>\n</rdf:Description>\n";
  x += "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n";
  if (!m.creator.empty()) x += "<xmp:CreatorTool>" + xml_escape(m.creator) + "</xmp:CreatorTool>\n";
  if (!m.created.empty()) x += "<xmp:CreateDate>" + xmp_date(m.created) + "</xmp:CreateDate>\n";
  if (!m.modified.empty()) x += "<xmp:ModifyDate>" + xmp_date(m.modified) + "</xmp:ModifyDate>\n";
  x += "</rdf:Description>\n";
  // A Factur-X file name adds the extension schema that describes the fx properties, followed by
  // the four values themselves.
  if (!m.factur_x_file.empty()) {
    auto prop = [](const char* name, const char* desc) {
      return std::string("<rdf:li rdf:parseType=\"Resource\">\n<pdfaProperty:name>") + name +
             "</pdfaProperty:name>\n<pdfaProperty:valueType>Text</pdfaProperty:valueType>\n"
             "<pdfaProperty:category>external</pdfaProperty:category>\n<pdfaProperty:description>" +
             desc + "</pdfaProperty:description>\n</rdf:li>\n";
    };
    x += "<rdf:Description rdf:about=\"\" xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\" "
         "xmlns:pdfaSchema=\"http://www.aiim.org/pdfa/ns/schema#\" "
         "xmlns:pdfaProperty=\"http://www.aiim.org/pdfa/ns/property#\">\n"
         "<pdfaExtension:schemas>\n<rdf:Bag>\n<rdf:li rdf:parseType=\"Resource\">\n"
         "<pdfaSchema:schema>Factur-X PDFA Extension Schema</pdfaSchema:schema>\n"
         "<pdfaSchema:namespaceURI>urn:factur-x:pdfa:CrossIndustryDocument:invoice:1p0#</pdfaSchema:namespaceURI>\n"
         "<pdfaSchema:prefix>fx</pdfaSchema:prefix>\n<pdfaSchema:property>\n<rdf:Seq>\n" +
         prop("DocumentFileName", "The name of the embedded XML document") +
         prop("DocumentType", "The type of the hybrid document in capital letters, e.g. INVOICE or ORDER") +
         prop("Version", "The actual version of the standard applying to the embedded XML document") +
         prop("ConformanceLevel", "The conformance level of the embedded XML document") +
         "</rdf:Seq>\n</pdfaSchema:property>\n</rdf:li>\n</rdf:Bag>\n</pdfaExtension:schemas>\n</rdf:Description>\n"
         "<rdf:Description rdf:about=\"\" xmlns:fx=\"urn:factur-x:pdfa:CrossIndustryDocument:invoice:1p0#\">\n"
         "<fx:DocumentType>" + xml_escape(m.factur_x_type) + "</fx:DocumentType>\n"
         "<fx:DocumentFileName>" + xml_escape(m.factur_x_file) + "</fx:DocumentFileName>\n"
         "<fx:Version>" + xml_escape(m.factur_x_version) + "</fx:Version>\n"
         "<fx:ConformanceLevel>" + xml_escape(m.factur_x_level) + "</fx:ConformanceLevel>\n"
         "</rdf:Description>\n";
  }
  x += "</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
  return x;
}

}  // namespace

// Fonts and images are built first, because one indirect resource dictionary is shared by every
// page, and only fonts that drew text are embedded. Each page's content is compressed at the fast
// level. Then come the sRGB output intent, the attachments with the catalog /AF array, the XMP
// stream and the information dictionary.
std::string Writer::finish(const Metadata& meta) {
  // A document always gets at least one page, even when nothing was drawn.
  if (pages_.empty()) add_page();
  QPDF pdf;
  pdf.emptyPDF();
  QOH root = pdf.getRoot();

  QOH fonts = QOH::newDictionary();
  for (int fi = 0; fi < 4; ++fi)
    if (font_used_[fi])
      fonts.replaceKey("/F" + std::to_string(fi), make_font(pdf, *res_->impl, fi, glyph_to_cp_[fi]));
  QOH xobjects = QOH::newDictionary();
  for (std::size_t i = 0; i < images_.size(); ++i)
    xobjects.replaceKey("/Im" + std::to_string(i), make_image(pdf, *images_[i]));
  QOH resources = QOH::newDictionary();
  if (!fonts.getKeys().empty()) resources.replaceKey("/Font", fonts);
  if (!images_.empty()) resources.replaceKey("/XObject", xobjects);
  resources = pdf.makeIndirectObject(resources);

  QPDFPageDocumentHelper pages(pdf);
  for (auto& p : pages_) {
    QOH page = QOH::newDictionary();
    page.replaceKey("/Type", QOH::newName("/Page"));
    page.replaceKey("/MediaBox", QOH::newArray({QOH::newInteger(0), QOH::newInteger(0),
                                                QOH::newReal(page_width, 2), QOH::newReal(page_height, 2)}));
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", pdf.makeIndirectObject(flate_stream(pdf, detail::deflate_fast(p.content))));
    pages.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
  }

  // Output intent: sRGB.
  QOH icc = flate_stream(pdf, res_->impl->icc_deflated);
  // /N 3 states that the profile has three colour components.
  icc.getDict().replaceKey("/N", QOH::newInteger(3));
  QOH intent = QOH::newDictionary();
  intent.replaceKey("/Type", QOH::newName("/OutputIntent"));
  intent.replaceKey("/S", QOH::newName("/GTS_PDFA1"));
  intent.replaceKey("/OutputConditionIdentifier", QOH::newString("sRGB IEC61966-2.1"));
  intent.replaceKey("/Info", QOH::newString("sRGB IEC61966-2.1"));
  intent.replaceKey("/DestOutputProfile", pdf.makeIndirectObject(icc));
  root.replaceKey("/OutputIntents", QOH::newArray({pdf.makeIndirectObject(intent)}));

  if (!attachments_.empty()) {
    QPDFEmbeddedFileDocumentHelper efdh(pdf);
    QOH af = QOH::newArray();
    for (auto& a : attachments_) {
      auto ef = QPDFEFStreamObjectHelper::createEFStream(pdf, a.data);
      // Compressed here at the fast level rather than by the writer at the default one; /Params
      // keeps the size and checksum of the file itself.
      ef.getObjectHandle().replaceStreamData(detail::deflate_fast(a.data), QOH::newName("/FlateDecode"), QOH::newNull());
      ef.setSubtype(a.mime);
      if (!a.created.empty()) ef.setCreationDate(pdf_date(a.created));
      if (!a.modified.empty()) ef.setModDate(pdf_date(a.modified));
      auto fs = QPDFFileSpecObjectHelper::createFileSpec(pdf, a.name, ef);
      if (!a.description.empty()) fs.setDescription(a.description);
      fs.getObjectHandle().replaceKey("/AFRelationship", QOH::newName("/" + a.relationship));
      // The attachment is also registered in the name tree under its name. A second attachment
      // with the same name replaces the first there, while /AF lists both.
      efdh.replaceEmbeddedFile(a.name, fs);
      af.appendItem(fs.getObjectHandle());
    }
    root.replaceKey("/AF", af);
  }

  std::string xmp = xmp_packet(meta);
  // The XMP packet is created as a stream with no filter set here.
  QOH md = QOH::newStream(&pdf, xmp);
  md.getDict().replaceKey("/Type", QOH::newName("/Metadata"));
  md.getDict().replaceKey("/Subtype", QOH::newName("/XML"));
  root.replaceKey("/Metadata", pdf.makeIndirectObject(md));

  QOH info = QOH::newDictionary();
  if (!meta.title.empty()) info.replaceKey("/Title", QOH::newUnicodeString(meta.title));
  if (!meta.subject.empty()) info.replaceKey("/Subject", QOH::newUnicodeString(meta.subject));
  if (!meta.creator.empty()) info.replaceKey("/Creator", QOH::newUnicodeString(meta.creator));
  if (!meta.producer.empty()) info.replaceKey("/Producer", QOH::newUnicodeString(meta.producer));
  // Text entries use newUnicodeString, and dates use the PDF form from pdf_date, which throws on a
  // malformed date.
  if (!meta.created.empty()) info.replaceKey("/CreationDate", QOH::newString(pdf_date(meta.created)));
  if (!meta.modified.empty()) info.replaceKey("/ModDate", QOH::newString(pdf_date(meta.modified)));
  pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(info));

  QPDFWriter w(pdf);
  w.setOutputMemory();
  // Object streams are off and the minimum version is 1.7. The deterministic ID is derived from
  // the content, so identical input gives identical files.
  w.setObjectStreamMode(qpdf_o_disable);
  w.setNewlineBeforeEndstream(true);
  w.setMinimumPDFVersion("1.7");
  w.setDeterministicID(true);
  w.setDecodeLevel(qpdf_dl_none);  // our streams are compressed already; leave them as they are
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

}  // namespace kt::pdf
