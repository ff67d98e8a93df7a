#pragma once
// Internals shared by fonts.cpp and writer.cpp; standard headers only.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/pdf/writer.hpp"

namespace kt::pdf::detail {

struct FontData {
  std::string base_name;               // PostScript name, e.g. "LiberationSans-Bold"
  std::vector<std::uint16_t> bmp;      // code point -> glyph for the BMP; 0 = none
  std::unordered_map<char32_t, std::uint16_t> astral;
  std::vector<int> widths;             // per glyph, 1/1000 em, rounded as in the /W array
  std::uint16_t question = 0, space = 0;
  int ascent = 0, descent = 0, cap_height = 0, bbox[4] = {0, 0, 0, 0};  // 1/1000 em
  int flags = 32;
  void* face = nullptr;  // hb_face_t, prepared for subsetting
};

struct Subset {
  std::string deflated;  // the subset TrueType file, zlib-compressed
  std::size_t length = 0;
  std::string tag;       // six capitals, derived from the glyph set
  // The compressed ToUnicode CMap of the last document that used this subset, by the code
  // points of its glyphs: consecutive documents of one workspace repeat it.
  mutable std::mutex cmap_mu;
  mutable std::string cmap_key, cmap_deflated;
};

// Glyph for a code point: control characters become a space, unknown characters "?".
std::uint16_t glyph_for(const FontData& f, char32_t cp);

// Decodes UTF-8; malformed bytes yield U+FFFD.
template <class F>
void each_code_point(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
    else { f(char32_t(0xFFFD)); ++i; continue; }
    if (i + n > s.size()) { f(char32_t(0xFFFD)); break; }
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok || (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      f(char32_t(0xFFFD));
      ++i;
      continue;
    }
    f(cp);
    i += n;
  }
}

std::string deflate(std::string_view data);
// Fastest zlib level, for the streams written anew for every document (page contents).
std::string deflate_fast(std::string_view data);

}  // namespace kt::pdf::detail

namespace kt::pdf {

struct Resources::Impl {
  detail::FontData fonts[4];
  std::string icc;
  std::string icc_deflated;  // compressed once at load
  // Subsets by (font, glyph set), least recently used dropped first.
  std::shared_ptr<const detail::Subset> subset(int font, const std::vector<std::uint16_t>& gids) const;

  ~Impl();
  mutable std::mutex mu;
  static constexpr std::size_t cache_capacity = 64;
  mutable std::list<std::pair<std::string, std::shared_ptr<const detail::Subset>>> lru;
  mutable std::unordered_map<std::string, decltype(lru)::iterator> index;
};

}  // namespace kt::pdf
