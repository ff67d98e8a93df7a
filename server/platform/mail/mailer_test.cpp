/*
 * Checks Mailer in both delivery modes against the real filesystem and a loopback socket. The
 * outbox tests build a Mailer with an empty SMTP URL, send through it, then inspect the directory
 * and read it back with list_outbox. The SMTP test runs a scripted server thread that never offers
 * STARTTLS and asserts the client stops after EHLO without sending credentials or the message.
 * Each test gets its own TempDir, so tests share no files.
 */
#include "platform/mail/mailer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace kt::mail {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // The static counter and the process id together keep paths distinct between TempDir objects
    // in one run and between test processes running at the same time; remove_all clears anything
    // an earlier crashed run left at that path.
    static std::atomic<int> n{0};
    path = fs::temp_directory_path() / ("kt-mail-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Masks off the file-type bits so only permission bits remain, e.g. 0100600 becomes 0600; if stat
// fails, the zeroed struct yields 0 and the caller's comparison fails.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Outbox, WritesPrivateFilesAtomicallyAndReadsThemBack) {
  TempDir dir;
  // Aggregate fields in order: outbox_dir, an empty smtp_url (which selects the outbox), user,
  // password, bearer, from.
  Mailer m({dir.path / "outbox", "", "", "", "", "Kontorra <noreply@example.de>"});
  // Stderr is captured so the test can check that the log line names neither the recipient nor the
  // token in the body.
  testing::internal::CaptureStderr();
  m.send({"anna@example.de", "Passwort zurücksetzen", "Hallo Anna,\nhttps://h/auth/v1/verify?token=GEHEIM123&type=recovery\n"});
  m.send({"bernd@example.de", "Zweite", "Text\n"});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("mail queued to outbox"), std::string::npos);
  EXPECT_EQ(log.find("GEHEIM123"), std::string::npos);
  EXPECT_EQ(log.find("anna@example.de"), std::string::npos);

  EXPECT_EQ(mode_of(dir.path / "outbox"), 0700u);
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir.path / "outbox")) files.push_back(e.path());
  // Exactly two entries: any temporary file left behind by a write would raise the count.
  ASSERT_EQ(files.size(), 2u) << "no temp files may stay behind";
  for (auto& f : files) {
    EXPECT_EQ(f.extension(), ".eml");
    EXPECT_EQ(mode_of(f), 0600u) << f;
  }
  auto list = m.list_outbox();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].to, "anna@example.de");  // oldest first
  EXPECT_EQ(list[0].subject, "Passwort zurücksetzen");
  EXPECT_EQ(list[0].text_body, "Hallo Anna,\nhttps://h/auth/v1/verify?token=GEHEIM123&type=recovery\n");
  EXPECT_EQ(list[1].to, "bernd@example.de");
}

TEST(Outbox, RefusesBadAddressWithoutWriting) {
  TempDir dir;
  Mailer m({dir.path / "outbox", "", "", "", "", ""});
  EXPECT_THROW(m.send({"x@example.de\r\nBcc: y@example.de", "s", "b"}), std::invalid_argument);
  EXPECT_TRUE(m.list_outbox().empty());
}

// A plain SMTP server that does not offer STARTTLS: the mailer must give up before it sends
// credentials or the message.
TEST(Smtp, RefusesServerWithoutStartTls) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(srv, 0);
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back
  // below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(srv, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  std::string received;
  std::thread peer([&] {
    int c = ::accept(srv, nullptr, nullptr);
    if (c < 0) return;
    // The "(void)!" form discards write's result without an unused-result warning.
    auto say = [&](const std::string& s) { (void)!::write(c, s.data(), s.size()); };
    say("220 test ESMTP\r\n");
    char buf[1024];
    // A read may carry part of a line or several lines; the EHLO reply lists AUTH but no STARTTLS.
    // Ten reads at most, so the thread ends even if the client keeps talking.
    for (int i = 0; i < 10; ++i) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      std::string line(buf, std::size_t(n));
      received += line;
      if (line.rfind("EHLO", 0) == 0) say("250-test\r\n250 AUTH PLAIN LOGIN\r\n");
      else if (line.rfind("QUIT", 0) == 0) { say("221 bye\r\n"); break; }
      else say("250 ok\r\n");
    }
    ::close(c);
  });

  TempDir dir;
  // Fields: outbox_dir, smtp_url pointing at the test server, user, password, empty bearer, from,
  // and timeout_seconds 10.
  Mailer m({dir.path / "outbox", "smtp://127.0.0.1:" + std::to_string(port), "user", "s3cret-pass", "", "noreply@example.de", 10});
  EXPECT_THROW(m.send({"anna@example.de", "s", "body"}), std::runtime_error);
  peer.join();
  ::close(srv);
  EXPECT_NE(received.find("EHLO"), std::string::npos);
  EXPECT_EQ(received.find("AUTH"), std::string::npos) << received;
  EXPECT_EQ(received.find("MAIL FROM"), std::string::npos) << received;
  EXPECT_EQ(received.find("s3cret"), std::string::npos);
  // The outbox must stay empty: a failed SMTP send is reported by the throw, not stored in the
  // outbox.
  EXPECT_TRUE(m.list_outbox().empty()) << "an SMTP failure never falls back to the outbox";
}

}  // namespace
}  // namespace kt::mail
