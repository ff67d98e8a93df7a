/*
 * Checks the PDF writer's public functions against fixed expectations: glyph widths against the
 * standard AFM numbers, fallbacks for unknown, control and malformed characters, ISO-to-PDF and
 * ISO-to-XMP dates, rejection of non-PNG bytes, and that finish embeds a font subset that grows
 * with the glyphs used. Every test shares one Resources loaded from the Debian paths, so the fonts
 * and the ICC profile must be installed there.
 */
#include "lib/pdf/writer.hpp"

#include <gtest/gtest.h>

namespace kt::pdf {
namespace {

// The function-local static is initialised once, on the first call, and every test then shares
// that object; if loading throws, the first test that calls res() fails.
std::shared_ptr<const Resources> res() {
  static auto r = Resources::load(ResourcePaths::debian());
  return r;
}

// Widths from the Helvetica, Helvetica-Bold and Times-Roman AFM files (1/1000 em).
TEST(PdfFonts, WidthsMatchTheStandardFontMetrics) {
  // Measuring at size 1000 makes the width equal the AFM units, e.g. "Rechnung" expects 722 + 500
  // + 6 × 556 = 4558: a plain sum of glyph widths with nothing added between pairs.
  struct Case {
    Font font;
    const char* text;
    int afm;
  } table[] = {
      {Font::sans, "a", 556},        {Font::sans, "W", 944},       {Font::sans, " ", 278},
      {Font::sans, "€", 556},        {Font::sans, "„", 333},       {Font::sans, "–", 556},
      {Font::sans, "—", 1000},       {Font::sans, "…", 1000},      {Font::sans, "ä", 556},
      {Font::sans_bold, "a", 556},   {Font::sans_bold, "W", 944},  {Font::sans_bold, "m", 889},
      {Font::serif, "a", 444},       {Font::serif, "W", 944},      {Font::serif_bold, "a", 500},
      {Font::sans, "Rechnung", 722 + 556 + 500 + 556 + 556 + 556 + 556 + 556},
  };
  // The streamed text names the failing case in the test output.
  for (auto& c : table) EXPECT_DOUBLE_EQ(res()->width(c.font, c.text, 1000), c.afm) << c.text;
}

TEST(PdfFonts, UnknownCharactersMeasureAsQuestionMarkAndControlsAsSpace) {
  auto r = res();
  EXPECT_DOUBLE_EQ(r->width(Font::sans, "✓", 10), r->width(Font::sans, "?", 10));
  // A tab is a control character, so it must measure exactly like the space it replaces.
  EXPECT_DOUBLE_EQ(r->width(Font::sans, "a\tb", 10), r->width(Font::sans, "a b", 10));
  EXPECT_DOUBLE_EQ(r->width(Font::sans, "\xff", 10), r->width(Font::sans, "?", 10));  // malformed UTF-8
  EXPECT_TRUE(r->has_glyph(Font::sans, U'Ł'));
  EXPECT_FALSE(r->has_glyph(Font::sans, U'✓'));
}

// Each row gives the ISO input with the PDF and XMP forms expected from it.
TEST(PdfDates, IsoToPdfAndXmp) {
  struct Case {
    const char* iso;
    const char* pdf;
    const char* xmp;
  } table[] = {
      {"2026-01-15", "D:20260115000000+00'00'", "2026-01-15T00:00:00+00:00"},
      {"2026-01-15T09:30:00Z", "D:20260115093000+00'00'", "2026-01-15T09:30:00+00:00"},
      {"2026-01-15T09:30:00.123+01:00", "D:20260115093000+01'00'", "2026-01-15T09:30:00+01:00"},
      {"2026-07-01 23:59:59-05:30", "D:20260701235959-05'30'", "2026-07-01T23:59:59-05:30"},
  };
  // The offset is kept as written, not shifted to UTC: "+01:00" gives "+01'00'" and "-05:30" gives
  // "-05'30'". Fractional seconds are dropped, a space is accepted in place of "T", and a bare
  // date becomes midnight at +00:00.
  for (auto& c : table) {
    EXPECT_EQ(pdf_date(c.iso), c.pdf) << c.iso;
    EXPECT_EQ(xmp_date(c.iso), c.xmp) << c.iso;
  }
  // A day-first date is not ISO and must throw rather than produce a wrong date.
  EXPECT_THROW(pdf_date("15.01.2026"), std::invalid_argument);
}

TEST(PdfImages, RejectsWhatIsNotAPng) {
  EXPECT_EQ(decode_png(""), nullptr);
  EXPECT_EQ(decode_png("GIF89a"), nullptr);
  // The explicit length of 16 is needed because the literal contains NUL bytes; building the
  // string from the pointer alone would stop at the first one.
  EXPECT_EQ(decode_png(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)), nullptr);
}

// Two glyphs against about seventy in the same font: the larger file must be more than 2000 bytes
// bigger, yet stay under 40000 bytes.
TEST(PdfWriter, SubsetsOnlyTheGlyphsUsed) {
  Writer small(res());
  small.text(50, 700, Font::sans, 12, {}, "ab");
  std::string a = small.finish({});
  Writer large(res());
  large.text(50, 700, Font::sans, 12, {}, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789äöüÄÖÜß€");
  std::string b = large.finish({});
  EXPECT_LT(a.size() + 2000, b.size());
  EXPECT_LT(b.size(), 40000u);  // a subset, never the whole 400 KB font
  EXPECT_NE(a.find("/FontFile2"), std::string::npos);
  EXPECT_NE(a.find("/ToUnicode"), std::string::npos);
  // A "+" before the font name follows the PDF naming rule for an embedded subset.
  EXPECT_NE(a.find("+LiberationSans"), std::string::npos);
}

// A missing font file and an ICC path that points at a TrueType file both fail, so loading checks
// what a file contains, not only that it can be read.
TEST(PdfWriter, ResourcesFailOnMissingFiles) {
  auto p = ResourcePaths::debian();
  p.serif = "/nonexistent/font.ttf";
  EXPECT_THROW(Resources::load(p), std::runtime_error);
  p = ResourcePaths::debian();
  p.srgb_icc = p.sans;  // not a profile
  EXPECT_THROW(Resources::load(p), std::runtime_error);
}

}  // namespace
}  // namespace kt::pdf
