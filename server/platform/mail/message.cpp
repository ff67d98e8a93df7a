/*
 * Builds and parses the text of plain-text UTF-8 mail. render validates the recipient and header
 * values, then writes From, To, Subject, Date, Message-ID and MIME headers with CRLF line ends.
 * Non-ASCII header text goes through encode_header_word, which splits UTF-8 into base64 encoded
 * words. The body is written as 8bit when every line fits and holds no NUL or CR, otherwise as
 * quoted-printable. The decode functions reverse these encodings for reading stored messages; both
 * directions share the base64 and hex helpers, and no state is kept between calls.
 */
#include "platform/mail/message.hpp"

#include <cstdint>
#include <ctime>
#include <stdexcept>

namespace kt::mail {

namespace {

const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes three bytes into four characters, then pads a one- or two-byte tail with "="; e.g. "A"
// (0x41) gives n = 0x410000, indices 16 and 16, so "QQ==".
std::string base64(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += kB64[(n >> 18) & 63]; out += kB64[(n >> 12) & 63]; out += kB64[(n >> 6) & 63]; out += kB64[n & 63];
  }
  if (i + 1 == in.size()) {
    std::uint32_t n = std::uint8_t(in[i]) << 16;
    out += kB64[(n >> 18) & 63]; out += kB64[(n >> 12) & 63]; out += "==";
  } else if (i + 2 == in.size()) {
    std::uint32_t n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += kB64[(n >> 18) & 63]; out += kB64[(n >> 12) & 63]; out += kB64[(n >> 6) & 63]; out += '=';
  }
  return out;
}

int b64_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Collects six bits per alphabet character and emits a byte whenever eight are available. Any
// other character, including "=" padding and line breaks, is skipped, and fewer than eight
// leftover bits are dropped. For "QQ==", acc reaches 1040 with 12 bits, and 1040 >> 4 = 65 gives
// "A".
std::string unbase64(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = b64_index(c);
    if (v < 0) continue;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  // Text containing "=?" counts as non-plain, so it gets encoded and is not later misread as an
  // encoded word.
  return s.find("=?") == std::string_view::npos;
}

std::string display_free(std::string_view from) {
  // "Name <addr>" → encode the name part only when needed.
  auto lt = from.rfind('<');
  // Anything that does not end in "<...>" is passed through unchanged.
  if (lt == std::string_view::npos || from.back() != '>') return std::string(from);
  std::string_view name = from.substr(0, lt);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string_view addr = from.substr(lt);
  if (name.empty()) return std::string(addr);
  if (plain_ascii(name)) return std::string(name) + " " + std::string(addr);
  return encode_header_word(name) + " " + std::string(addr);
}

// Counts bytes per line, not counting the LF; 998 is the SMTP line limit without CRLF. A CR would
// survive the LF-to-CRLF rewrite in render as a stray byte, so it forces quoted-printable.
bool eight_bit_safe(std::string_view body) {
  std::size_t line = 0;
  for (char c : body) {
    if (c == '\n') {
      line = 0;
      continue;
    }
    if (c == '\0' || c == '\r') return false;
    if (++line > 998) return false;
  }
  return true;
}

}  // namespace

void check_address(std::string_view a) {
  auto fail = [] { throw std::invalid_argument("invalid e-mail address"); };
  // At most 254 characters.
  if (a.empty() || a.size() > 254) fail();
  auto at = a.find('@');
  // Exactly one "@", with at least one character on each side of it.
  if (at == std::string_view::npos || at == 0 || at + 1 >= a.size() || a.find('@', at + 1) != std::string_view::npos) fail();
  for (unsigned char c : a) {
    // Rejects control bytes, space, DEL and the characters that delimit addresses in headers, so a
    // value cannot end the To header or add recipients; bytes above 0x7f pass.
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '(' ||
        c == ')' || c == '[' || c == ']' || c == '\\')
      fail();
  }
  std::string_view domain = a.substr(at + 1);
  // The "@" check above guarantees a non-empty domain, so front and back are valid here.
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) fail();
}

std::string encode_header_word(std::string_view s) {
  if (plain_ascii(s)) return std::string(s);
  // Words of at most 75 characters: 12 for the frame, 60 base64 characters = 45 bytes, split
  // only between UTF-8 sequences.
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // 45 bytes encode to exactly 60 base64 characters; with the 12-character frame a word is 72
    // characters.
    std::size_t end = std::min(s.size(), i + 45);
    while (end < s.size() && end > i && (std::uint8_t(s[end]) & 0xC0) == 0x80) --end;
    // If the whole window is continuation bytes, it cuts at 45 anyway so the loop still advances.
    if (end == i) end = std::min(s.size(), i + 45);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(s.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string decode_header_words(std::string_view h) {
  std::string out;
  std::size_t i = 0;
  bool last_was_word = false;
  std::string pending_space;
  while (i < h.size()) {
    // A word is accepted only when its encoding field is one character (q2 == q1 + 2); the charset
    // field is not checked, and decoded bytes are appended as they are.
    if (h.compare(i, 2, "=?") == 0) {
      auto q1 = h.find('?', i + 2);
      auto q2 = q1 == std::string_view::npos ? q1 : h.find('?', q1 + 1);
      auto end = q2 == std::string_view::npos ? q2 : h.find("?=", q2 + 1);
      if (end != std::string_view::npos && q2 == q1 + 2) {
        char enc = h[q1 + 1];
        std::string_view text = h.substr(q2 + 1, end - q2 - 1);
        std::string decoded;
        if (enc == 'B' || enc == 'b') {
          decoded = unbase64(text);
        } else if (enc == 'Q' || enc == 'q') {
          for (std::size_t k = 0; k < text.size(); ++k) {
            if (text[k] == '_') decoded += ' ';
            else if (text[k] == '=' && k + 2 < text.size() + 0 && hex_value(text[k + 1]) >= 0 && hex_value(text[k + 2]) >= 0) {
              decoded += char(hex_value(text[k + 1]) * 16 + hex_value(text[k + 2]));
              k += 2;
            } else decoded += text[k];
          }
        } else {
          // An unknown encoding letter copies the whole word through verbatim.
          decoded = std::string(h.substr(i, end + 2 - i));
        }
        // Whitespace between two adjacent encoded words is dropped and kept elsewhere, e.g.
        // "=?UTF-8?Q?a?= =?UTF-8?Q?b?=" decodes to "ab", while "=?UTF-8?Q?a?= x" gives "a x".
        if (!last_was_word) out += pending_space;
        pending_space.clear();
        out += decoded;
        last_was_word = true;
        i = end + 2;
        continue;
      }
    }
    char c = h[i++];
    // Raw CR and LF are removed to unfold lines; the whitespace that follows them stays pending.
    if (c == '\r' || c == '\n') continue;
    if (c == ' ' || c == '\t') { pending_space += c; continue; }
    out += pending_space;
    pending_space.clear();
    out += c;
    last_was_word = false;
  }
  if (!last_was_word) out += pending_space;
  return out;
}

std::string quoted_printable(std::string_view in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  std::size_t line_len = 0;
  // Inserts a soft break "=\r\n" before any piece that would push the line past 75, so a line with
  // its "=" holds at most 76 characters; a piece is never split.
  auto emit = [&](const std::string& piece) {
    if (line_len + piece.size() > 75) {
      out += "=\r\n";
      line_len = 0;
    }
    out += piece;
    line_len += piece.size();
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = std::uint8_t(in[i]);
    // A CRLF pair in the input is treated like a single LF.
    if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\r\n";
      line_len = 0;
      continue;
    }
    // A space or tab directly before a line end is encoded, so whitespace stripping in transport
    // cannot change the text.
    bool at_line_end = i + 1 == in.size() || in[i + 1] == '\n' || in[i + 1] == '\r';
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end);
    // A leading "." is encoded so that no transport ever sees a lone-dot line.
    if (c == '.' && line_len == 0) literal = false;
    if (literal) {
      emit(std::string(1, char(c)));
    } else {
      // Keep multi-byte UTF-8 sequences on one line.
      std::string piece;
      std::size_t len = 1;
      // The lead byte sets the sequence length: 0xC0–0xDF gives 2, 0xE0–0xEF gives 3, 0xF0 and up
      // gives 4; e.g. "ü" (C3 BC) becomes "=C3=BC" and is emitted as one six-character piece.
      if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      for (std::size_t k = 0; k < len && i + k < in.size(); ++k) {
        unsigned char b = std::uint8_t(in[i + k]);
        // A byte that is not a continuation ends the piece early and is handled on the next
        // iteration.
        if (k > 0 && (b & 0xC0) != 0x80) { len = k; break; }
        piece += '=';
        piece += hex[b >> 4];
        piece += hex[b & 15];
      }
      emit(piece);
      i += len - 1;
    }
  }
  return out;
}

std::string decode_quoted_printable(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      // Soft breaks "=\r\n" and "=\n" are removed, =XX is decoded with either hex case, a lone "="
      // is kept, and CRLF becomes LF.
      if (i + 2 < in.size() + 0 && in[i + 1] == '\r' && in[i + 2] == '\n') { i += 2; continue; }
      if (i + 1 < in.size() && in[i + 1] == '\n') { i += 1; continue; }
      if (i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
        out += char(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
        i += 2;
        continue;
      }
      out += c;
    } else if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
      continue;
    } else {
      out += c;
    }
  }
  return out;
}

std::string rfc5322_date(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r converts to UTC, which is why the zone is written as a fixed "+0000".
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

std::string render(const Message& m, std::string_view from, std::string_view date, std::string_view message_id) {
  // Validation comes before anything is built, so a bad recipient or a CR/LF in from, date or
  // message_id throws and nothing is returned.
  check_address(m.to);
  for (std::string_view h : {from, date, message_id})
    if (h.find_first_of("\r\n") != std::string_view::npos) throw std::invalid_argument("line break in a header");
  std::string subject = m.subject;
  // Line breaks in the subject become spaces instead of being rejected, so they cannot start a new
  // header.
  for (char& c : subject)
    if (c == '\r' || c == '\n') c = ' ';
  std::string out;
  out += "From: " + display_free(from) + "\r\n";
  out += "To: " + m.to + "\r\n";
  out += "Subject: " + encode_header_word(subject) + "\r\n";
  out += "Date: " + std::string(date) + "\r\n";
  out += "Message-ID: <" + std::string(message_id) + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  // 8bit keeps links readable in the raw file; quoted-printable only when a line is too long
  // for SMTP (998 octets) or the text holds bytes 8bit may not carry.
  if (eight_bit_safe(m.text_body)) {
    out += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    for (std::size_t i = 0; i < m.text_body.size(); ++i) {
      char c = m.text_body[i];
      if (c == '\n') out += "\r\n";
      else out += c;
    }
  } else {
    out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += quoted_printable(m.text_body);
  }
  // Ensures a final CRLF; an empty body already ends with the blank line after the headers.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

}  // namespace kt::mail
