/*
 * Implements LIKE, ILIKE, case folding and jsonb-style containment over UTF-8 text and Boost.JSON
 * values. Text is decoded into code points first. For ILIKE the pattern's literals are folded
 * once, when the pattern is compiled, and the value is folded on every match, both through the
 * same lower/fold_into, so a German sharp s turns into "ss" on both sides. Patterns compile to a
 * token list that match walks with a single backtrack point. Containment recurses through objects
 * and arrays, and a flag tells the outermost call apart from nested ones.
 */
#include "platform/db/text_match.hpp"

#include <vector>

namespace kt::db {
namespace {

// Decodes UTF-8; a malformed byte becomes one code point of its own value, so that no input
// can make matching fail or read out of bounds.
std::u32string decode(std::string_view s) {
  // The byte count is an upper bound: each step consumes at least one byte and pushes exactly one
  // code point.
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Length from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A
    // continuation byte or any other lead gives 0. For example, 0xC3 >> 5 == 6 gives 2.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // A sequence cut off by the end of the input fails here, before any byte past the end is read.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    // On failure only the lead byte is consumed, so the bytes after it are examined again as
    // possible leads.
    if (!ok) {
      out.push_back(c);
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// Inverse of decode, choosing 1 to 4 bytes by range. A raw byte of 0x80 to 0xFF that decode kept
// as its own code point comes back as a two-byte sequence.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Maps an upper-case code point to lower case within the listed blocks. Code points in no handled
// range are returned unchanged.
char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Latin-1
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  // Latin Extended-A
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c == 0x17F) return 's';
    if (c == 0x178) return 0xFF;
    // In these runs the capital is even and the small letter follows it, so 0x100 becomes 0x101
    // and 0x101 stays.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
    // In these runs the capital is odd, so 0x139 becomes 0x13A. Code points 0x138 and 0x149 fall
    // through unchanged.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    return c;
  }
  // Greek
  if (c >= 0x370 && c <= 0x3FF) {
    // Alpha to Omega shift by 0x20, so 0x391 becomes 0x3B1. 0x3A2, which lies between them, is
    // excluded.
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
    if (c == 0x386) return 0x3AC;
    // Accented capitals: 0x388 + 37 = 0x3AD and 0x38E + 63 = 0x3CD.
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c == 0x3C2) return 0x3C3;  // final sigma folds like sigma
    return c;
  }
  // Cyrillic
  if (c >= 0x400 && c <= 0x4FF) {
    // 0x400 to 0x40F map to 0x450 to 0x45F, so 0x401 (Ё) becomes 0x451. 0x410 to 0x42F shift by
    // 0x20.
    if (c <= 0x40F) return c + 0x50;
    if (c <= 0x42F) return c + 0x20;
    // Even-capital pairs, like Latin Extended-A. The run below uses odd capitals, and 0x4C0 maps
    // directly to 0x4CF.
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x4FF))
      return (c % 2 == 0) ? c + 1 : c;
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
    return c;
  }
  // Capital sharp s maps to small sharp s, which fold_into then expands.
  if (c == 0x1E9E) return 0xDF;
  return c;
}

// Folding can lengthen text: sharp s, from either case, becomes the two code points "ss".
void fold_into(char32_t c, std::u32string& out) {
  char32_t l = lower(c);
  if (l == 0xDF) {
    out += U"ss";
  } else {
    out.push_back(l);
  }
}

std::u32string fold(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) fold_into(c, out);
  return out;
}

// Numbers compare by value across int64, uint64 and double, so 1 equals 1.0. Every other kind uses
// JSON equality, so the string "1" never equals the number 1.
bool scalar_equal(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    // int64 vs uint64: equal only when both are non-negative and the same
    const auto& i = a.is_int64() ? a : b;
    const auto& u = a.is_int64() ? b : a;
    // A negative int64 never equals any uint64. Without this check, -1 would compare equal to the
    // largest uint64 after the cast.
    return i.get_int64() >= 0 && static_cast<std::uint64_t>(i.get_int64()) == u.get_uint64();
  }
  return a == b;
}

// top is true only for the outermost call, and every recursive call passes false.
bool contains(const boost::json::value& l, const boost::json::value& r, bool top) {
  // Every key of r must be in l with a contained value, and extra keys in l are ignored, so {} is
  // contained in any object.
  if (r.is_object()) {
    if (!l.is_object()) return false;
    const auto& lo = l.get_object();
    for (const auto& [k, rv] : r.get_object()) {
      auto it = lo.find(k);
      if (it == lo.end() || !contains(it->value(), rv, false)) return false;
    }
    return true;
  }
  // Each element of r needs some matching element of l, and several elements of r may match the
  // same one: [1,2,3] contains [3,1,1], and [] contains [].
  if (r.is_array()) {
    if (!l.is_array()) return false;
    for (const auto& re : r.get_array()) {
      bool found = false;
      for (const auto& le : l.get_array()) {
        // Inside arrays a scalar only matches a scalar; nested arrays/objects recurse.
        if (re.is_structured() ? contains(le, re, false) : (!le.is_structured() && scalar_equal(le, re))) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }
  // r is a scalar
  if (l.is_array()) {
    if (!top) return false;
    for (const auto& le : l.get_array())
      if (!le.is_structured() && scalar_equal(le, r)) return true;
    return false;
  }
  // An object never contains a scalar.
  if (l.is_object()) return false;
  return scalar_equal(l, r);
}

}  // namespace

// Decodes, folds and re-encodes, so the result can be longer than the input.
std::string fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : fold(decode(text))) encode(c, out);
  return out;
}

// A backslash makes the next code point a literal, even %, _ or a backslash. A run of % compiles
// to one many token, so "%%%a" becomes [many, lit 'a'].
LikePattern::LikePattern(std::string_view pattern, bool case_insensitive) : ci_(case_insensitive) {
  std::u32string p = decode(pattern);
  for (std::size_t i = 0; i < p.size(); ++i) {
    char32_t c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) throw PatternError("LIKE pattern must not end with escape character");
      c = p[++i];
    } else if (c == '%') {
      if (toks_.empty() || toks_.back().kind != Tok::many) toks_.push_back({Tok::many});
      continue;
    } else if (c == '_') {
      toks_.push_back({Tok::one});
      continue;
    }
    // Case-insensitive literals are folded here, so a sharp s in the pattern becomes the two
    // tokens 's' and 's'.
    if (ci_) {
      std::u32string f;
      fold_into(c, f);
      for (char32_t fc : f) toks_.push_back({Tok::lit, fc});
    } else {
      toks_.push_back({Tok::lit, c});
    }
  }
}

bool LikePattern::matches(std::string_view value) const {
  return ci_ ? match(fold(decode(value)), toks_) : match(decode(value), toks_);
}

// Classic wildcard matching with one backtrack point: linear in practice, O(n*m) worst case.
bool LikePattern::match(const std::u32string& s, const std::vector<Tok>& p) {
  // star is the index of the last % seen, and mark is the position in s that this % has absorbed
  // up to.
  std::size_t si = 0, pi = 0, star = std::string::npos, mark = 0;
  while (si < s.size()) {
    // '_' consumes any single code point, and a literal must equal the current one.
    if (pi < p.size() && p[pi].kind != Tok::many && (p[pi].kind == Tok::one || p[pi].c == s[si])) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi].kind == Tok::many) {
      // Tries the % on zero characters first and records where to resume.
      star = pi++;
      mark = si;
    } else if (star != std::string::npos) {
      // Backtracks by letting the last % absorb one more character and retrying from the token
      // after it. For "abc" with "%c", 'a' and 'b' are absorbed in turn, then 'c' matches and the
      // pattern is exhausted.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == Tok::many) ++pi;
  return pi == p.size();
}

// Compiles the pattern on every call; a LikePattern avoids that when one pattern is matched
// against many values.
bool like_match(std::string_view value, std::string_view pattern) {
  return LikePattern(pattern, false).matches(value);
}

bool ilike_match(std::string_view value, std::string_view pattern) {
  return LikePattern(pattern, true).matches(value);
}

bool json_contains(const boost::json::value& left, const boost::json::value& right) {
  return contains(left, right, true);
}

}  // namespace kt::db
