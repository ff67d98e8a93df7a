#pragma once
// A small PDF/A-3b writer: A4 pages with text, lines, rectangles, circles and PNG images,
// file attachments (associated files) and the metadata that PDF/A and Factur-X need.
// Text uses the Helvetica/Times metrics, drawn with embedded subsets of the
// metric-compatible Liberation fonts. Only standard headers here: the PDF library and the
// font tools stay inside writer.cpp and fonts.cpp.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kt::pdf {

enum class Font : int { sans = 0, sans_bold = 1, serif = 2, serif_bold = 3 };

struct Color {
  double r = 0, g = 0, b = 0;  // 0..1
};

// Files read once at start-up.
struct ResourcePaths {
  std::string sans, sans_bold, serif, serif_bold;  // TrueType files
  std::string srgb_icc;                            // ICC profile of the output intent
  // The Debian locations (fonts-liberation2, icc-profiles-free).
  static ResourcePaths debian();
};

// Fonts, their metrics and the colour profile; shared by all writers of a process and safe to
// use from several threads. Keeps a small cache of font subsets keyed by glyph set, so that
// repeated documents skip the subsetting.
class Resources {
 public:
  // Reads the files; throws std::runtime_error naming the file that failed.
  static std::shared_ptr<const Resources> load(const ResourcePaths& paths);
  ~Resources();

  // Width in points of text set in `font` at `size`; characters the font cannot show are
  // measured as "?", control characters as a space.
  double width(Font font, std::string_view utf8, double size) const;
  // Whether the font has a glyph for the code point.
  bool has_glyph(Font font, char32_t cp) const;

  struct Impl;
  std::unique_ptr<Impl> impl;

 private:
  Resources();
};

// A decoded PNG, ready to place any number of times.
struct Image {
  int width = 0, height = 0;
  std::string rgb_deflated;    // 8-bit RGB samples, zlib-compressed
  std::string alpha_deflated;  // 8-bit alpha samples, zlib-compressed; empty when opaque
};

// Decodes a PNG; nullptr when the bytes are not a readable PNG.
std::shared_ptr<const Image> decode_png(std::string_view png);

struct Attachment {
  std::string name;  // file name, e.g. "factur-x.xml"
  std::string mime;  // e.g. "text/xml"
  std::string description;
  std::string data;
  std::string created;   // ISO date or timestamp
  std::string modified;  // ISO date or timestamp
  std::string relationship = "Data";  // associated-file relationship
};

// One record feeds both the document information dictionary and the XMP packet.
struct Metadata {
  std::string title;
  std::string subject;
  std::string creator;   // creating application
  std::string producer;
  std::string created;   // ISO date or timestamp; empty: none written
  std::string modified;
  // Factur-X extension schema, written when factur_x_file is not empty.
  std::string factur_x_file;
  std::string factur_x_type = "INVOICE";
  std::string factur_x_version = "1.0";
  std::string factur_x_level = "EN 16931";
};

class Writer {
 public:
  static constexpr double page_width = 595.28;
  static constexpr double page_height = 841.89;

  explicit Writer(std::shared_ptr<const Resources> resources);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  const Resources& resources() const { return *res_; }

  // Adds an A4 page and makes it the current one; returns its 0-based index.
  int add_page();
  int page_count() const { return static_cast<int>(pages_.size()); }
  // Draws on an earlier page (e.g. footers once the page count is known).
  void select_page(int index);

  // Baseline-left text in PDF coordinates (origin bottom left, points).
  void text(double x, double y, Font font, double size, Color color, std::string_view utf8);
  void line(double x1, double y1, double x2, double y2, double width, Color color);
  void fill_rect(double x, double y, double w, double h, Color color);
  void stroke_rect(double x, double y, double w, double h, double width, Color color);
  void fill_circle(double cx, double cy, double r, Color color);
  void stroke_circle(double cx, double cy, double r, double width, Color color);
  // Places the image in the box; with clip_circle it is cut to the circle inscribed in it.
  void image(std::shared_ptr<const Image> img, double x, double y, double w, double h,
             bool clip_circle = false);

  void attach(Attachment file);

  // Writes the file: PDF/A-3b parts, no object streams, deterministic /ID. The writer is
  // spent afterwards.
  std::string finish(const Metadata& meta);

 private:
  struct Page {
    std::string content;
  };
  std::string& out();
  void use_glyphs(Font font, std::string_view utf8, std::string& hex);

  std::shared_ptr<const Resources> res_;
  std::vector<Page> pages_;
  int current_ = -1;
  std::vector<std::vector<std::uint32_t>> glyph_to_cp_;  // per font: gid -> code point (0 = unused)
  bool font_used_[4] = {false, false, false, false};
  std::vector<std::shared_ptr<const Image>> images_;
  std::vector<Attachment> attachments_;
};

// "2026-01-15" or "2026-01-15T10:20:30Z" / "+01:00" → PDF date "D:20260115102030+00'00'".
std::string pdf_date(std::string_view iso);
// The same instant as XMP wants it: "2026-01-15T10:20:30+00:00".
std::string xmp_date(std::string_view iso);

}  // namespace kt::pdf
