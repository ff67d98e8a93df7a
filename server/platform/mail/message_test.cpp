/*
 * Unit tests for the message helpers. They cover encoded-word and quoted-printable round trips
 * with line-length and ASCII checks on the encoded form, address acceptance and rejection, header
 * and encoding choices in render, and date formatting. Each test calls the functions directly with
 * fixed inputs, and tests share no state.
 */
#include "platform/mail/message.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kt::mail {
namespace {

TEST(MailHeaderWords, RoundTripAndWordLength) {
  const std::string cases[] = {
      "Passwort zurücksetzen",
      "Plain ASCII subject",
      "ÄÖÜäöüß€ — " + std::string(40, 'x') + " ÄÖÜäöüß€ ÄÖÜäöüß€ ÄÖÜäöüß€ ÄÖÜäöüß€",
      "日本語のテキストがとても長い場合でも正しく分割されるべきです。日本語のテキスト",
      "=?looks like a word?=",
  };
  for (const auto& s : cases) {
    std::string enc = encode_header_word(s);
    EXPECT_EQ(decode_header_words(enc), s) << enc;
    std::istringstream lines(enc);
    std::string line;
    // getline splits on LF, so each line still carries its CR; the 76 limit leaves room for it and
    // for the leading fold space.
    while (std::getline(lines, line)) {
      for (unsigned char c : line) EXPECT_LT(c, 0x80) << "raw non-ASCII in header: " << enc;
      EXPECT_LE(line.size(), 76u) << line;
    }
  }
  EXPECT_EQ(encode_header_word("Hallo Welt"), "Hallo Welt");
  EXPECT_EQ(decode_header_words("=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus?= Berlin"), "Grüße aus Berlin");
}

TEST(MailQuotedPrintable, RoundTripAndLineLimit) {
  const std::string cases[] = {
      "Hallo,\n\nfür dein Konto: https://example.de/auth/v1/verify?token=abc&type=recovery\n",
      std::string(300, 'a') + "\n" + std::string(200, 'x') + "ü",
      "trailing space \nand tab\t\n.leading dot\n= sign\n",
      "",
  };
  for (const auto& s : cases) {
    std::string qp = quoted_printable(s);
    EXPECT_EQ(decode_quoted_printable(qp), s);
    std::size_t start = 0;
    // Lines are split on CRLF, so every physical line is checked, including those ending in a soft
    // break.
    while (start < qp.size()) {
      auto end = qp.find("\r\n", start);
      if (end == std::string::npos) end = qp.size();
      std::string line = qp.substr(start, end - start);
      EXPECT_LE(line.size(), 76u) << line;
      if (!line.empty()) {
        EXPECT_TRUE(line.back() != ' ' && line.back() != '\t') << line;
      }
      EXPECT_NE(line, ".");
      for (unsigned char c : line) EXPECT_LT(c, 0x80);
      start = end + 2;
    }
  }
}

TEST(MailAddress, RefusesInjectionAndNonAddresses) {
  const char* bad[] = {"", "kein-at", "a@b@c", "@example.de", "a@", "a b@example.de", "a@example.de\r\nBcc: x@y.de",
                       "<a@example.de>", "a@example..de", "a,b@example.de", "a@.example.de"};
  for (const char* a : bad) EXPECT_THROW(check_address(a), std::invalid_argument) << a;
  const char* good[] = {"anna@kontorra.test", "a.b+c@sub.example.de", "x@localhost"};
  for (const char* a : good) EXPECT_NO_THROW(check_address(a)) << a;
}

TEST(MailRender, HeadersBodyAndEncodingChoice) {
  Message m{"anna@example.de", "Passwort zurücksetzen", "Hallo,\nLink: https://h/x?a=1&b=2\n"};
  std::string eml = render(m, "Kontorra <noreply@example.de>", "Mon, 01 Jan 2024 00:00:00 +0000", "id1@example.de");
  EXPECT_NE(eml.find("To: anna@example.de\r\n"), std::string::npos);
  EXPECT_NE(eml.find("Subject: =?UTF-8?B?"), std::string::npos);
  EXPECT_NE(eml.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(eml.find("Content-Transfer-Encoding: 8bit\r\n"), std::string::npos);
  // The body follows the blank line, with each "\n" turned into CRLF.
  EXPECT_NE(eml.find("\r\n\r\nHallo,\r\nLink: https://h/x?a=1&b=2\r\n"), std::string::npos);
  EXPECT_EQ(eml.find("\n\n"), std::string::npos) << "bare LF line ends";

  // A line over SMTP's 998 octets forces quoted-printable.
  Message longm{"anna@example.de", "x", std::string(1200, 'y')};
  std::string eml2 = render(longm, "noreply@example.de", "d", "i@x");
  EXPECT_NE(eml2.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);

  // Line breaks in the subject never start a new header.
  Message inj{"anna@example.de", "Hallo\r\nBcc: evil@example.de", "x"};
  std::string eml3 = render(inj, "noreply@example.de", "d", "i@x");
  // The subject's CRLF became spaces, so "Bcc:" stays inside the Subject text and never starts a
  // line.
  EXPECT_EQ(eml3.find("\r\nBcc:"), std::string::npos);
  Message badto{"anna@example.de\r\nBcc: evil@example.de", "s", "x"};
  EXPECT_THROW(render(badto, "noreply@example.de", "d", "i@x"), std::invalid_argument);
}

TEST(MailDate, Rfc5322) {
  EXPECT_EQ(rfc5322_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // 3661 seconds is one hour, one minute and one second after the midnight that 1704067200 gives,
  // hence 01:01:01.
  EXPECT_EQ(rfc5322_date(1704067200 + 3661), "Mon, 01 Jan 2024 01:01:01 +0000");
}

}  // namespace
}  // namespace kt::mail
