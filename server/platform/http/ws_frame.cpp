/*
 * Encodes server frames and decodes client frames for WebSocket connections. Reader keeps
 * unconsumed bytes and the fragments of the message in progress between feed calls, so input may
 * be split at any byte. Each loop pass either consumes one whole frame or stops to wait for more.
 */
#include "platform/http/ws_frame.hpp"

namespace kt::http::ws {

void append_frame(std::string& out, Op op, std::string_view payload) {
  // The first byte is the FIN bit plus the opcode, so every server frame is a complete,
  // unfragmented one.
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(op)));
  std::size_t n = payload.size();
  // Under 126, the length fits in the second byte. Up to 65535, it follows marker 126 as two
  // big-endian bytes (300 gives 126, 0x01, 0x2c). Anything larger follows marker 127 as eight
  // bytes.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((std::uint64_t(n) >> shift) & 0xff));
  }
  out.append(payload);
}

void append_close(std::string& out, std::uint16_t code) {
  char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  append_frame(out, Op::close, std::string_view(body, 2));
}

std::uint16_t Reader::feed(std::string_view bytes, std::vector<Event>& out) {
  buf_.append(bytes);
  std::size_t pos = 0;
  // Indexes relative to pos, the start of the frame being parsed.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buf_[pos + i]); };
  while (buf_.size() - pos >= 2) {
    const std::size_t avail = buf_.size() - pos;
    const std::uint8_t b0 = byte(0), b1 = byte(1);
    const bool fin = b0 & 0x80;
    const auto op = static_cast<Op>(b0 & 0x0f);
    if (b0 & 0x70) return protocol_error;     // reserved bits without an extension
    if (!(b1 & 0x80)) return protocol_error;  // clients must mask
    std::uint64_t len = b1 & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (avail < 4) break;
      len = (std::uint64_t(byte(2)) << 8) | byte(3);
      head = 4;
    } else if (len == 127) {
      if (avail < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | byte(2 + i);
      if (len >> 63) return protocol_error;
      head = 10;
    }
    const bool control = static_cast<std::uint8_t>(op) & 0x8;
    if (control) {
      if (!fin || len > 125) return protocol_error;
      if (op != Op::close && op != Op::ping && op != Op::pong) return protocol_error;
    } else {
      if (op != Op::cont && op != Op::text && op != Op::binary) return protocol_error;
      if ((op == Op::cont) != in_message_) return protocol_error;  // continuation without a start, or a new start mid-message
      // Checked as soon as the header is known, before the payload arrives, so an oversize message
      // is refused without buffering it.
      if (message_.size() + len > max_) return too_big;
    }
    // The frame is incomplete: its bytes stay in buf_ and parsing resumes on the next feed.
    if (avail < head + 4 + len) break;
    const char* mask = buf_.data() + pos + head;
    const char* data = mask + 4;
    std::string payload(static_cast<std::size_t>(len), '\0');
    // Each payload byte i is XORed with mask byte i mod 4.
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(data[i] ^ mask[i & 3]);
    pos += head + 4 + static_cast<std::size_t>(len);

    if (control) {
      Event e{op, {}, no_status};
      if (op == Op::close) {
        // A close body is either empty, which leaves code as no_status, or starts with a two-byte
        // big-endian code followed by the reason.
        if (payload.size() == 1) return protocol_error;
        if (payload.size() >= 2) {
          e.code = static_cast<std::uint16_t>((std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]));
          e.data = payload.substr(2);
        }
      } else {
        e.data = std::move(payload);
      }
      out.push_back(std::move(e));
      if (op == Op::close) break;  // nothing after a close counts
      continue;
    }
    if (op != Op::cont) {
      in_message_ = true;
      message_op_ = op;
    }
    message_ += payload;
    if (fin) {
      // The finished message keeps the opcode of its first fragment, since continuation frames
      // carry cont.
      out.push_back(Event{message_op_, std::move(message_), no_status});
      message_.clear();
      in_message_ = false;
    }
  }
  buf_.erase(0, pos);
  // A frame header announcing more than the limit is refused before its bytes arrive.
  if (buf_.size() > max_ + 14) return too_big;
  return 0;
}

}  // namespace kt::http::ws
