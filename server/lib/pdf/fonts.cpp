// Font loading, metrics and subsetting (HarfBuzz), the colour profile, PNG decoding (libpng).
// The only place of this writer that reads files: once, when the resources are loaded.
#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lib/pdf/fonts_internal.hpp"

namespace kt::pdf {
namespace detail {

namespace {
// One deflate state per thread and level, reset between streams: setting up a fresh state
// allocates and clears a few hundred kilobytes, which cost more than compressing a page.
struct Deflater {
  // Zero-initialised, so deflateInit sees null allocator fields and uses zlib's default allocator.
  // ready records whether deflateEnd is owed on thread exit.
  z_stream z{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

// Produces a complete zlib stream in a single Z_FINISH call, reusing this thread's state for the
// level. Any zlib failure throws std::runtime_error.
std::string deflate_at(std::string_view data, int level) {
  // Slot 1 serves Z_BEST_SPEED and slot 0 every other level. Each of the two callers below passes
  // one level, so each slot keeps the level it was first initialised with; deflateReset does not
  // change it.
  thread_local Deflater states[2];
  Deflater& d = states[level == Z_BEST_SPEED ? 1 : 0];
  if (!d.ready) {
    if (deflateInit(&d.z, level) != Z_OK) throw std::runtime_error("deflate failed");
    d.ready = true;
  } else if (deflateReset(&d.z) != Z_OK) {
    throw std::runtime_error("deflate failed");
  }
  // deflateBound gives the worst-case output size, so one call with Z_FINISH always has room to
  // end the stream; the string is shrunk to the real length afterwards.
  std::string out(deflateBound(&d.z, static_cast<uLong>(data.size())), '\0');
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d.z.avail_in = static_cast<uInt>(data.size());
  d.z.next_out = reinterpret_cast<Bytef*>(out.data());
  d.z.avail_out = static_cast<uInt>(out.size());
  if (::deflate(&d.z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
  // total_out counts only this stream, because deflateReset cleared it.
  out.resize(d.z.total_out);
  return out;
}
}  // namespace

std::string deflate(std::string_view data) { return deflate_at(data, Z_DEFAULT_COMPRESSION); }
std::string deflate_fast(std::string_view data) { return deflate_at(data, Z_BEST_SPEED); }

// Code points below U+0020 and from U+007F to U+009F take the space glyph; U+0009, for instance,
// gives f.space. Others come from the dense BMP table or the astral map. A zero result falls back
// to the '?' glyph, which is itself 0 when the font lacks '?'.
std::uint16_t glyph_for(const FontData& f, char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return f.space;
  std::uint16_t g = 0;
  if (cp < 0x10000) {
    g = f.bmp[cp];
  } else if (auto it = f.astral.find(cp); it != f.astral.end()) {
    g = it->second;
  }
  return g ? g : f.question;
}

}  // namespace detail

namespace {

// Reads the whole file as binary bytes; throws when it cannot be opened.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Converts font units to thousandths of an em, rounded to nearest. With 2048 units per em, 1229
// becomes 600.
int to_milli(double v, int upem) { return static_cast<int>(std::lround(v * 1000.0 / upem)); }

void load_font(detail::FontData& f, const std::string& path, bool serif) {
  std::string bytes = read_file(path);
  // DUPLICATE makes HarfBuzz copy the bytes, so nothing depends on the local string. The face
  // holds its own reference to the blob, which is why the blob can be released right away.
  hb_blob_t* blob = hb_blob_create(bytes.data(), static_cast<unsigned>(bytes.size()),
                                   HB_MEMORY_MODE_DUPLICATE, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_blob_destroy(blob);
  unsigned glyphs = hb_face_get_glyph_count(face);
  // A zero glyph count means the data did not parse as a font; the face is released before
  // throwing.
  if (glyphs == 0) {
    hb_face_destroy(face);
    throw std::runtime_error("not a usable font: " + path);
  }
  int upem = static_cast<int>(hb_face_get_upem(face));
  hb_font_t* font = hb_font_create(face);
  // Setting the scale to units per em makes advances and metrics come back in font units, which is
  // what to_milli expects.
  hb_font_set_scale(font, upem, upem);

  // The whole code point table up front: lookups later never touch shared lazy state.
  f.bmp.assign(0x10000, 0);
  hb_set_t* cps = hb_set_create();
  hb_face_collect_unicodes(face, cps);
  hb_codepoint_t cp = HB_SET_VALUE_INVALID;
  while (hb_set_next(cps, &cp)) {
    hb_codepoint_t g = 0;
    // Skips code points with no nominal glyph, those mapped to glyph 0, and ids too large for 16
    // bits; their entries stay 0, meaning none.
    if (!hb_font_get_nominal_glyph(font, cp, &g) || g == 0 || g > 0xFFFF) continue;
    if (cp < 0x10000) f.bmp[cp] = static_cast<std::uint16_t>(g);
    else f.astral[cp] = static_cast<std::uint16_t>(g);
  }
  hb_set_destroy(cps);
  f.widths.resize(glyphs);
  // Widths are indexed by glyph id over every glyph of the face, not only the mapped ones, so any
  // id from glyph_for is in range.
  for (unsigned g = 0; g < glyphs; ++g) f.widths[g] = to_milli(hb_font_get_glyph_h_advance(font, g), upem);
  f.question = f.bmp['?'];
  f.space = f.bmp[' '];

  char name[128] = {0};
  // len leaves the last byte of the buffer untouched, so name stays zero-terminated.
  unsigned len = sizeof name - 1;
  hb_ot_name_get_utf8(face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &len, name);
  f.base_name = name;
  // Font descriptors and subset names need this name, so a font without one is rejected.
  if (f.base_name.empty()) throw std::runtime_error("font without a PostScript name: " + path);

  hb_position_t v = 0;
  hb_ot_metrics_get_position_with_fallback(font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &v);
  f.ascent = to_milli(v, upem);
  hb_ot_metrics_get_position_with_fallback(font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &v);
  f.descent = to_milli(v, upem);
  hb_ot_metrics_get_position_with_fallback(font, HB_OT_METRICS_TAG_CAP_HEIGHT, &v);
  f.cap_height = to_milli(v, upem);
  hb_blob_t* head = hb_face_reference_table(face, HB_TAG('h', 'e', 'a', 'd'));
  unsigned hl = 0;
  const char* hd = hb_blob_get_data(head, &hl);
  // In the OpenType head table, xMin, yMin, xMax and yMax are big-endian signed 16-bit values at
  // offsets 36 to 43. A shorter table leaves the box at zero.
  if (hl >= 44) {
    for (int i = 0; i < 4; ++i) {
      auto raw = static_cast<std::int16_t>((static_cast<unsigned char>(hd[36 + 2 * i]) << 8) |
                                           static_cast<unsigned char>(hd[37 + 2 * i]));
      f.bbox[i] = to_milli(raw, upem);
    }
  }
  hb_blob_destroy(head);
  // These are PDF font descriptor flags: 32 is Nonsymbolic, and 2 adds Serif.
  f.flags = serif ? 32 | 2 : 32;
  hb_font_destroy(font);

  // Preprocessing once makes every later subset of this face cheaper.
  f.face = hb_subset_preprocess(face);
  hb_face_destroy(face);
}

}  // namespace

ResourcePaths ResourcePaths::debian() {
  const std::string dir = "/usr/share/fonts/truetype/liberation2/";
  return {dir + "LiberationSans-Regular.ttf", dir + "LiberationSans-Bold.ttf",
          dir + "LiberationSerif-Regular.ttf", dir + "LiberationSerif-Bold.ttf",
          "/usr/share/color/icc/sRGB.icc"};
}

Resources::Resources() : impl(std::make_unique<Impl>()) {}
Resources::~Resources() = default;

// Releases the preprocessed faces made by load_font. A font that never loaded has a null face and
// is skipped.
Resources::Impl::~Impl() {
  for (auto& f : fonts)
    if (f.face) hb_face_destroy(static_cast<hb_face_t*>(f.face));
}

// The index order matters. 0 and 1 are sans regular and bold, 2 and 3 the serif pair, and the
// writer treats odd indices as bold. Any unreadable file or unusable font throws, and the
// half-built object is discarded together with its faces.
std::shared_ptr<const Resources> Resources::load(const ResourcePaths& paths) {
  std::shared_ptr<Resources> r(new Resources());
  load_font(r->impl->fonts[0], paths.sans, false);
  load_font(r->impl->fonts[1], paths.sans_bold, false);
  load_font(r->impl->fonts[2], paths.serif, true);
  load_font(r->impl->fonts[3], paths.serif_bold, true);
  r->impl->icc = read_file(paths.srgb_icc);
  // An ICC profile has a 128-byte header carrying the signature acsp at offset 36.
  if (r->impl->icc.size() < 128 || r->impl->icc.compare(36, 4, "acsp") != 0)
    throw std::runtime_error("not an ICC profile: " + paths.srgb_icc);
  // Compressed once here, so every document reuses the same bytes.
  r->impl->icc_deflated = detail::deflate(r->impl->icc);
  return r;
}

// Sums the per-glyph widths in thousandths of an em, using glyph_for's fallbacks, then scales the
// total. Widths 556 and 278 at size 10 give 8.34.
double Resources::width(Font font, std::string_view utf8, double size) const {
  const auto& f = impl->fonts[static_cast<int>(font)];
  long total = 0;
  detail::each_code_point(utf8, [&](char32_t cp) { total += f.widths[detail::glyph_for(f, cp)]; });
  return total * size / 1000.0;
}

// Unlike glyph_for, this applies no fallback: control characters and unmapped code points report
// false.
bool Resources::has_glyph(Font font, char32_t cp) const {
  const auto& f = impl->fonts[static_cast<int>(font)];
  if (cp < 0x10000) return f.bmp[cp] != 0;
  return f.astral.count(cp) != 0;
}

std::shared_ptr<const detail::Subset> Resources::Impl::subset(int font, const std::vector<std::uint16_t>& gids) const {
  // The key is the font digit followed by the raw bytes of the glyph ids, so the same list in the
  // same order finds the same entry.
  std::string key(1, static_cast<char>('0' + font));
  key.append(reinterpret_cast<const char*>(gids.data()), gids.size() * sizeof(std::uint16_t));
  {
    std::lock_guard lock(mu);
    // A hit moves its entry to the front of the recency list. The lock is released before the slow
    // subsetting, so other lookups are not held up.
    if (auto it = index.find(key); it != index.end()) {
      lru.splice(lru.begin(), lru, it->second);
      return it->second->second;
    }
  }
  hb_subset_input_t* input = hb_subset_input_create_or_fail();
  if (!input) throw std::runtime_error("font subsetting: out of memory");
  hb_set_t* gs = hb_subset_input_glyph_set(input);
  // Glyph 0, the .notdef glyph, is always kept in the subset.
  hb_set_add(gs, 0);
  for (auto g : gids) hb_set_add(gs, g);
  // RETAIN_GIDS keeps every glyph at its original id. The writer's Identity CID-to-glyph map and
  // its /W widths depend on that.
  hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_NO_HINTING);
  hb_set_t* drop = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
  // Text is written as glyph ids without shaping, so substitution, positioning and kerning data
  // would go unused; these tables are dropped.
  for (auto tag : {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'), HB_TAG('G', 'D', 'E', 'F'),
                   HB_TAG('k', 'e', 'r', 'n'), HB_TAG('D', 'S', 'I', 'G')})
    hb_set_add(drop, tag);
  hb_face_t* sub = hb_subset_or_fail(static_cast<hb_face_t*>(fonts[font].face), input);
  hb_subset_input_destroy(input);
  if (!sub) throw std::runtime_error("font subsetting failed");
  hb_blob_t* blob = hb_face_reference_blob(sub);
  unsigned len = 0;
  const char* data = hb_blob_get_data(blob, &len);
  auto s = std::make_shared<detail::Subset>();
  s->deflated = detail::deflate(std::string_view(data, len));
  // length is the uncompressed size, written later as /Length1.
  s->length = len;
  hb_blob_destroy(blob);
  hb_face_destroy(sub);
  // A tag that follows from the glyph set keeps the output deterministic.
  std::uint32_t h = 2166136261u;
  // Applies a 32-bit FNV-1a hash over the key, then takes six base-26 digits as capital letters.
  for (unsigned char c : key) h = (h ^ c) * 16777619u;
  for (int i = 0; i < 6; ++i) {
    s->tag.push_back(static_cast<char>('A' + h % 26));
    h /= 26;
  }
  std::lock_guard lock(mu);
  // Another thread may have built the same subset meanwhile. Its stored entry wins, so all callers
  // share one object.
  if (auto it = index.find(key); it != index.end()) return it->second->second;
  lru.emplace_front(key, s);
  index[key] = lru.begin();
  // Beyond 64 entries the least recently used entry leaves both the list and the index. Callers
  // still holding its shared_ptr keep it alive.
  if (lru.size() > cache_capacity) {
    index.erase(lru.back().first);
    lru.pop_back();
  }
  return s;
}

// Decodes through libpng's simplified API into 8-bit RGB or RGBA. Returns null for unreadable
// data, a side of zero or over 10000 pixels, or a failed decode.
std::shared_ptr<const Image> decode_png(std::string_view bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return nullptr;
  bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Fixing the output format before finish_read makes libpng convert palette, grey and 16-bit
  // inputs. Alpha is kept only when the source has it.
  img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  if (img.width == 0 || img.height == 0 || img.width > 10000 || img.height > 10000) {
    png_image_free(&img);
    return nullptr;
  }
  // PNG_IMAGE_SIZE sizes the buffer for the chosen format. A row stride of 0 in finish_read means
  // tightly packed rows.
  std::string pixels(PNG_IMAGE_SIZE(img), '\0');
  if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return nullptr;
  }
  auto out = std::make_shared<Image>();
  out->width = static_cast<int>(img.width);
  out->height = static_cast<int>(img.height);
  if (!alpha) {
    out->rgb_deflated = detail::deflate(pixels);
    return out;
  }
  // Splits RGBA into separate RGB and alpha planes, because the PDF side takes transparency from a
  // separate soft mask.
  std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  std::string rgb(n * 3, '\0'), a(n, '\0');
  bool opaque = true;
  for (std::size_t i = 0; i < n; ++i) {
    rgb[3 * i] = pixels[4 * i];
    rgb[3 * i + 1] = pixels[4 * i + 1];
    rgb[3 * i + 2] = pixels[4 * i + 2];
    a[i] = pixels[4 * i + 3];
    opaque = opaque && static_cast<unsigned char>(a[i]) == 255;
  }
  out->rgb_deflated = detail::deflate(rgb);
  // An alpha plane that is fully opaque is left out, so no soft mask gets written.
  if (!opaque) out->alpha_deflated = detail::deflate(a);
  return out;
}

}  // namespace kt::pdf
