/*
 * Fetches the release manifest, decides whether it offers a newer version, downloads the package
 * and replaces the executable on disk. Each step takes the fetcher as a std::function, so any
 * callable with curl_fetch's shape can be passed. The offer from check_for_update supplies the URL
 * and signature that download_update uses. The package is checked against the minisign signature
 * after download, again before writing, and once more after reading the temporary file back; only
 * then is it renamed over the target.
 */
#include "core/updater.hpp"

#include "core/minisign.hpp"
#include "core/version.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace kt::host {
namespace {

// libcurl write callback: it appends each chunk to the std::string given as WRITEDATA and returns
// the full byte count, because libcurl aborts the transfer on a shorter return.
size_t append(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Loops because write may store fewer bytes than asked. An EINTR retries the call; any other error
// or a zero-byte write returns false.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

}  // namespace

std::variant<Fetched, FetchError> curl_fetch(const std::string& url) {
  static std::once_flag once;
  // curl_global_init must run once per process before any handle is made; call_once makes
  // concurrent first fetches wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return FetchError{"curl unavailable"};
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  // Together with LOW_SPEED_TIME, this aborts a transfer that averages under 1 byte per second for
  // 60 seconds, which ends a stalled download without capping its total time.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // Keeps libcurl from using signals for its timeouts, which libcurl needs when it is called from
  // more than one thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  // status stays 0 if no response arrived; the transport error is checked first, so such cases
  // report curl's own message.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return FetchError{curl_easy_strerror(rc)};
  // For example, a final 404 becomes "HTTP 404"; redirects have already been followed, up to five
  // of them.
  if (status < 200 || status > 299) return FetchError{"HTTP " + std::to_string(status)};
  return Fetched{std::move(body)};
}

CheckResult check_for_update(const Fetch& fetch, const std::string& endpoint, const std::string& platform_key,
                             const std::string& current_version) {
  auto got = fetch(endpoint);
  if (std::holds_alternative<FetchError>(got))
    return {std::nullopt, "Could not fetch a valid release JSON from the remote"};
  auto parsed = parse_manifest(std::get<Fetched>(got).body, platform_key);
  if (auto* e = std::get_if<ManifestError>(&parsed)) return {std::nullopt, e->message};
  auto& offer = std::get<UpdateOffer>(parsed);
  auto offered = parse_version(offer.version), current = parse_version(current_version);
  if (!offered || !current) return {std::nullopt, "Could not fetch a valid release JSON from the remote"};
  // An equal or older offer gives neither an offer nor an error, which means the program is
  // current; for example, 0.8.94 offered against 0.8.94 compares as 0.
  if (compare_versions(*offered, *current) <= 0) return {std::nullopt, {}};
  return {std::move(offer), {}};
}

Download download_update(const Fetch& fetch, const UpdateOffer& offer, const std::string& public_key) {
  auto got = fetch(offer.url);
  if (auto* e = std::get_if<FetchError>(&got)) return {{}, e->message};
  auto& package = std::get<Fetched>(got).body;
  if (auto err = minisign_verify(public_key, offer.signature, package)) return {{}, *err};
  return {std::move(package), {}};
}

std::optional<std::string> install_executable(const std::string& target, const std::string& package,
                                              const std::string& signature, const std::string& public_key) {
  // Verifying before touching the disk means a bad package never creates a temporary file.
  if (auto err = minisign_verify(public_key, signature, package)) return err;
  namespace fs = std::filesystem;
  fs::path dir = fs::path(target).parent_path();
  // The temporary file sits in the target's own directory, so the later rename stays on one
  // filesystem and is atomic. For example, /opt/k/app gives /opt/k/.app.update-XXXXXX, and mkstemp
  // replaces the X's in place in tmpl.
  std::string tmpl = (dir / ("." + fs::path(target).filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return "cannot create " + tmpl + ": " + std::strerror(errno);
  // Closes the descriptor only while it is still open (fd becomes -1 after the explicit close) and
  // always unlinks the temporary file, so each later failure leaves target as it was.
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return why;
  };
  if (!write_all(fd, package)) return fail("cannot write the update: " + std::string(std::strerror(errno)));
  // Flushing before the rename makes the new contents durable before they become visible under the
  // target's name.
  if (::fsync(fd) != 0) return fail("cannot flush the update: " + std::string(std::strerror(errno)));
  if (::fchmod(fd, 0755) != 0) return fail("cannot mark the update executable");
  ::close(fd);
  fd = -1;
  // What is on disk, not what is in memory, must carry the signature.
  std::ifstream in(tmpl, std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), {});
  if (auto err = minisign_verify(public_key, signature, written)) return fail(*err);
  if (::rename(tmpl.c_str(), target.c_str()) != 0)
    return fail("cannot replace " + target + ": " + std::strerror(errno));
  // Syncing the directory makes the rename itself durable; an empty parent, for a bare file name,
  // means the current directory. A failure here is not reported, because the replacement has
  // already happened.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

}  // namespace kt::host
