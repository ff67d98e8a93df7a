#pragma once
// RFC 5322 rendering of plain-text system mail (UTF-8, encoded-word subject, quoted-printable body).
#include <string>
#include <string_view>

namespace kt::mail {

struct Message {
  std::string to;         // one bare address: name@example.de
  std::string subject;    // UTF-8
  std::string text_body;  // UTF-8, "\n" line ends
};

// Throws std::invalid_argument for addresses that could inject headers or are not addr-specs.
void check_address(std::string_view address);

// Whole message with CRLF line ends. `from` may be "Name <addr>" or a bare address.
// `date` is an RFC 5322 date, `message_id` without angle brackets.
std::string render(const Message& m, std::string_view from, std::string_view date, std::string_view message_id);

// Pieces, exposed for tests and for reading the outbox back.
std::string encode_header_word(std::string_view utf8);     // ASCII stays, else =?UTF-8?B?…?= words
std::string decode_header_words(std::string_view header);  // inverse (B and Q words)
std::string quoted_printable(std::string_view utf8);       // CRLF line ends, soft breaks at 76
std::string decode_quoted_printable(std::string_view qp);  // to "\n" line ends
std::string rfc5322_date(long long unix_seconds);          // "Mon, 02 Jan 2006 15:04:05 +0000"

}  // namespace kt::mail
