/*
 * Tests frame encoding lengths, and the reader's reassembly and refusals. client_frame builds
 * frames as a client would, masking with a fixed key. Each test drives Reader::feed with such
 * bytes and checks the returned code and the events.
 */
#include "platform/http/ws_frame.hpp"

#include <gtest/gtest.h>

namespace kt::http::ws {
namespace {

// A client frame: masked, with the given first byte and payload.
std::string client_frame(std::uint8_t b0, std::string_view payload, bool masked = true) {
  std::string f;
  // b0 is taken as given (FIN bit, reserved bits and opcode), so tests can set forbidden
  // combinations directly.
  f.push_back(static_cast<char>(b0));
  std::uint8_t m = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(m | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((std::uint64_t(payload.size()) >> s) & 0xff));
  }
  const char mask[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) f.append(mask, 4);
  // Each payload byte is XORed with the key byte at i mod 4, the rule Reader undoes.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(masked ? payload[i] ^ mask[i % 4] : payload[i]);
  return f;
}

TEST(WsFrame, ServerFramesCarryTheRightLengthForm) {
  struct Case { std::size_t size; std::size_t header; };
  // Sizes sit on both sides of each length-form boundary (125/126 and 65535/65536), needing 2, 4
  // and 10 header bytes.
  for (auto c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
    std::string out;
    append_frame(out, Op::text, std::string(c.size, 'x'));
    ASSERT_EQ(out.size(), c.header + c.size) << c.size;
    EXPECT_EQ(static_cast<std::uint8_t>(out[0]), 0x81);
    EXPECT_EQ(static_cast<std::uint8_t>(out[1]) & 0x80, 0) << "server frames are not masked";
  }
  std::string close;
  append_close(close, going_away);
  // 0x88 is FIN plus close and 0x02 is the body length, followed by going_away in big-endian
  // order.
  EXPECT_EQ(close, std::string("\x88\x02\x03\xe9", 4));
}

TEST(WsFrame, ReassemblesSplitAndFragmentedMessagesWithControlFramesBetween) {
  Reader r(1 << 20);
  std::string big(70000, 'b');
  // A text message is split into "Hal" (no FIN) and "lo" (continuation with FIN), with a ping
  // between them. A 70000-byte message then uses the 64-bit length form, and a close carries
  // normal_closure and "bye".
  std::string bytes = client_frame(0x01, "Hal") + client_frame(0x89, "p") + client_frame(0x80, "lo") +
                      client_frame(0x81, big) + client_frame(0x88, std::string("\x03\xe8", 2) + "bye");
  std::vector<Event> ev;
  // One byte at a time: partial headers, masks and payloads must all wait for the rest.
  for (char c : bytes) ASSERT_EQ(r.feed(std::string_view(&c, 1), ev), 0);
  ASSERT_EQ(ev.size(), 4u);
  // The ping completes before the fragmented message does, so it is reported first.
  EXPECT_EQ(ev[0].op, Op::ping);
  EXPECT_EQ(ev[0].data, "p");
  EXPECT_EQ(ev[1].op, Op::text);
  EXPECT_EQ(ev[1].data, "Hallo");
  EXPECT_EQ(ev[2].data, big);
  EXPECT_EQ(ev[3].op, Op::close);
  EXPECT_EQ(ev[3].code, normal_closure);
  EXPECT_EQ(ev[3].data, "bye");
}

TEST(WsFrame, RefusesWhatTheProtocolForbids) {
  struct Case { const char* what; std::string bytes; std::uint16_t code; };
  const Case cases[] = {
      {"unmasked client frame", client_frame(0x81, "x", false), protocol_error},
      {"reserved bit without extension", client_frame(0xC1, "x"), protocol_error},
      {"unknown opcode", client_frame(0x83, "x"), protocol_error},
      {"continuation without start", client_frame(0x80, "x"), protocol_error},
      {"new message inside a fragmented one", client_frame(0x01, "a") + client_frame(0x81, "b"), protocol_error},
      {"fragmented control frame", client_frame(0x09, "x"), protocol_error},
      {"control frame over 125 bytes", client_frame(0x89, std::string(126, 'p')), protocol_error},
      {"close with a one-byte body", client_frame(0x88, "x"), protocol_error},
      {"message over the limit", client_frame(0x81, std::string(101, 'm')), too_big},
      {"fragments adding up over the limit", client_frame(0x01, std::string(60, 'm')) + client_frame(0x80, std::string(60, 'm')), too_big},
  };
  for (const auto& c : cases) {
    // A fresh reader with a 100-byte limit for each case, so no state carries over from one case
    // to the next.
    Reader r(100);
    std::vector<Event> ev;
    EXPECT_EQ(r.feed(c.bytes, ev), c.code) << c.what;
  }
  // A header announcing a huge frame is refused at once, before its bytes arrive.
  Reader r(100);
  std::vector<Event> ev;
  // The ten bytes are the two header bytes plus the eight-byte length. The mask and payload never
  // arrive, yet feed already reports too_big.
  std::string head = client_frame(0x81, std::string(70000, 'h')).substr(0, 10);  // the length, not the body
  EXPECT_EQ(r.feed(head, ev), too_big);
}

}  // namespace
}  // namespace kt::http::ws
