#pragma once
// WebSocket framing after the handshake: unmasked frames from the server, masked frames from
// clients. No extensions are negotiated, so the reserved bits must stay clear.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kt::http::ws {

enum class Op : std::uint8_t { cont = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// Close codes this server sends.
inline constexpr std::uint16_t normal_closure = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t no_status = 1005;
inline constexpr std::uint16_t too_big = 1009;
inline constexpr std::uint16_t internal_error = 1011;

// Appends one complete, unmasked frame.
void append_frame(std::string& out, Op op, std::string_view payload);
void append_close(std::string& out, std::uint16_t code);

struct Event {
  Op op;              // text, binary, ping, pong or close
  std::string data;   // message or control payload (for close: the reason)
  std::uint16_t code = no_status;  // close only
};

// Incremental reader of client frames: reassembles fragmented messages and hands control
// frames over as they come (they may arrive between fragments).
class Reader {
 public:
  explicit Reader(std::size_t max_message) : max_(max_message) {}
  // Consumes the bytes; finished messages and control frames are appended to out. Returns 0,
  // or the close code to fail the connection with (protocol error or message too big).
  std::uint16_t feed(std::string_view bytes, std::vector<Event>& out);

 private:
  std::size_t max_;
  std::string buf_;       // bytes of a frame not yet complete
  std::string message_;   // fragments of the message in progress
  bool in_message_ = false;
  Op message_op_ = Op::text;
};

}  // namespace kt::http::ws
