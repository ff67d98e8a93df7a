/*
 * Delivers rendered messages either over SMTP through libcurl or as files in an outbox folder, and
 * reads that folder back. send checks the recipient, builds a message id and date, and chooses the
 * route with uses_smtp. Outbox files are written under a temporary dot-name and renamed to a
 * time-sortable .eml name. list_outbox reads only .eml files: it splits headers from body, unfolds
 * and picks a few headers, and decodes quoted-printable bodies.
 */
#include "platform/mail/mailer.hpp"

#include "platform/http/log.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kt::mail {

namespace fs = std::filesystem;

namespace {

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // randombytes_buf depends on sodium_init, which the Mailer constructor runs. The output has two
  // hex characters per byte, so 16 bytes give 32.
  randombytes_buf(raw.data(), raw.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string envelope_address(const std::string& from) {
  auto lt = from.rfind('<');
  auto gt = from.rfind('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) return from.substr(lt + 1, gt - lt - 1);
  return from;
}

std::string domain_of(const std::string& addr) {
  auto at = addr.find('@');
  // Without an '@', the domain falls back to "localhost".
  return at == std::string::npos ? std::string("localhost") : addr.substr(at + 1);
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A write interrupted by a signal is retried. A short write continues from where it stopped.
      if (errno == EINTR) continue;
      throw std::runtime_error("outbox write failed");
    }
    done += std::size_t(n);
  }
}

struct UploadState {
  const std::string* data;
  std::size_t pos = 0;
};

size_t read_cb(char* buf, size_t size, size_t nitems, void* user) {
  auto* st = static_cast<UploadState*>(user);
  // Copies no more than curl's buffer holds and no more than remains. Returning 0 once everything
  // is sent ends the upload.
  std::size_t n = std::min(size * nitems, st->data->size() - st->pos);
  std::copy_n(st->data->data() + st->pos, n, buf);
  st->pos += n;
  return n;
}

}  // namespace

Mailer::Mailer(Config cfg) : cfg_(std::move(cfg)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
  if (cfg_.from.empty()) cfg_.from = "Kontorra <noreply@localhost>";
  check_address(envelope_address(cfg_.from));
}

void Mailer::send(const Message& m) {
  check_address(m.to);
  auto now = std::chrono::system_clock::now();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string id = random_hex(16) + "@" + domain_of(envelope_address(cfg_.from));
  std::string eml = render(m, cfg_.from, rfc5322_date(secs), id);
  if (uses_smtp()) {
    send_smtp(m, eml);
    log::info("mail sent via SMTP");
  } else {
    write_outbox(eml);
    log::info("mail queued to outbox");
  }
}

void Mailer::write_outbox(const std::string& eml) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  fs::create_directories(cfg_.outbox_dir, ec);
  if (ec) throw std::runtime_error("cannot create outbox folder");
  ::chmod(cfg_.outbox_dir.c_str(), 0700);

  // Name sorts by time; the random part keeps two mails of the same microsecond apart.
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  char stamp[32];
  // Zero-padded to 17 digits so names sort lexicographically in time order, which list_outbox
  // relies on when it sorts paths.
  std::snprintf(stamp, sizeof stamp, "%017lld", static_cast<long long>(us));
  std::string base = std::string(stamp) + "-" + random_hex(6);
  // The temporary name starts with a dot and ends in .tmp, so list_outbox never picks up a
  // half-written mail.
  fs::path tmp = cfg_.outbox_dir / ("." + base + ".tmp");
  fs::path dst = cfg_.outbox_dir / (base + ".eml");

  // O_EXCL fails rather than reuse an existing file, and mode 0600 leaves it readable by the owner
  // only.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create outbox file");
  try {
    write_all(fd, eml);
    // fsync runs before rename, so the contents are on disk by the time the file appears under its
    // .eml name.
    if (::fsync(fd) != 0) throw std::runtime_error("outbox fsync failed");
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot move mail into the outbox");
  }
}

void Mailer::send_smtp(const Message& m, const std::string& eml) {
  // A function-local static runs curl_global_init once, even when the first calls are concurrent.
  static const bool curl_ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!curl_ready) throw std::runtime_error("SMTP client unavailable");
  bool implicit_tls = cfg_.smtp_url.rfind("smtps://", 0) == 0;
  // Any scheme other than these two is refused before curl is set up.
  if (!implicit_tls && cfg_.smtp_url.rfind("smtp://", 0) != 0) throw std::runtime_error("SMTP URL must start with smtp:// or smtps://");

  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("SMTP client unavailable");
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + m.to + ">").c_str());
  UploadState st{&eml};
  std::string from = "<" + envelope_address(cfg_.from) + ">";

  curl_easy_setopt(curl, CURLOPT_URL, cfg_.smtp_url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // smtp:// must upgrade with STARTTLS or fail; never send credentials in the clear.
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!cfg_.smtp_user.empty()) curl_easy_setopt(curl, CURLOPT_USERNAME, cfg_.smtp_user.c_str());
  if (!cfg_.smtp_bearer.empty()) {
    // A bearer token takes precedence; the password is set only when no bearer is configured.
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, cfg_.smtp_bearer.c_str());
  } else if (!cfg_.smtp_password.empty()) {
    curl_easy_setopt(curl, CURLOPT_PASSWORD, cfg_.smtp_password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_cb);
  curl_easy_setopt(curl, CURLOPT_READDATA, &st);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // NOSIGNAL keeps curl from using signals for timeouts, which matters when sends run on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Connecting is capped at 15 seconds even when the overall timeout is longer.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, std::min<long>(cfg_.timeout_seconds, 15L));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, cfg_.timeout_seconds);

  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(rcpt);
  // Both handles are freed before the result is checked, so a failure does not leak them.
  curl_easy_cleanup(curl);
  // The curl error text names the failing step only, never the credentials.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("SMTP delivery failed: ") + curl_easy_strerror(rc));
}

std::vector<OutboxEntry> Mailer::list_outbox() const {
  std::vector<OutboxEntry> out;
  std::error_code ec;
  if (!fs::is_directory(cfg_.outbox_dir, ec)) return out;
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(cfg_.outbox_dir, ec))
    if (e.is_regular_file() && e.path().extension() == ".eml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string raw = ss.str();
    auto split = raw.find("\r\n\r\n");
    // Files without a blank line between headers and body are skipped.
    if (split == std::string::npos) continue;
    // The header part keeps its final CRLF so every header line ends in one. The body starts after
    // the blank line.
    std::string head = raw.substr(0, split + 2);
    std::string body = raw.substr(split + 4);
    OutboxEntry entry;
    entry.file = f;
    bool qp = false;
    // Unfold and read the headers we need.
    std::string unfolded;
    for (std::size_t i = 0; i < head.size(); ++i) {
      // A CRLF followed by a space or tab is a fold: the CRLF and that whitespace character are
      // skipped, joining the continuation to the previous line. The final CRLF of head never
      // qualifies.
      if (head[i] == '\r' && i + 2 < head.size() && head[i + 1] == '\n' && (head[i + 2] == ' ' || head[i + 2] == '\t')) {
        i += 2;
        continue;
      }
      unfolded += head[i];
    }
    std::istringstream lines(unfolded);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name == "to") entry.to = value;
      else if (name == "subject") entry.subject = decode_header_words(value);
      else if (name == "date") entry.date = value;
      else if (name == "content-transfer-encoding") qp = value.find("quoted-printable") != std::string::npos;
    }
    if (qp) {
      entry.text_body = decode_quoted_printable(body);
    } else {
      for (std::size_t i = 0; i < body.size(); ++i)
        if (!(body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) entry.text_body += body[i];
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace kt::mail
