#pragma once
// System mail: written into the outbox folder when no SMTP server is configured, else sent
// through SMTP (STARTTLS required for smtp://, implicit TLS for smtps://).
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mail/message.hpp"

namespace kt::mail {

struct OutboxEntry {
  std::filesystem::path file;
  std::string to;
  std::string subject;    // decoded
  std::string text_body;  // decoded, "\n" line ends
  std::string date;
};

class Mailer {
 public:
  struct Config {
    std::filesystem::path outbox_dir;
    std::string smtp_url;        // empty = outbox; smtp://host:587 or smtps://host:465
    std::string smtp_user, smtp_password;
    std::string smtp_bearer;     // OAuth2 access token (XOAUTH2) instead of a password
    std::string from;            // "Kontorra <noreply@example.de>"
    long timeout_seconds = 30;
  };

  explicit Mailer(Config cfg);
  // Throws std::invalid_argument on a bad address, std::runtime_error when delivery failed.
  void send(const Message& m);
  // Messages in the outbox, oldest first.
  std::vector<OutboxEntry> list_outbox() const;
  bool uses_smtp() const { return !cfg_.smtp_url.empty(); }

 private:
  void write_outbox(const std::string& eml);
  void send_smtp(const Message& m, const std::string& eml);

  Config cfg_;
  std::mutex mu_;
};

}  // namespace kt::mail
