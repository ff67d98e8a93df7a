/*
 * Answers page requests from one canonical root folder. serve turns away API prefixes and methods
 * other than GET and HEAD, resolve maps the request path to a checked regular file inside the
 * root, and file_response reads that file whole and sets the type and caching headers. A page path
 * that does not resolve falls back to index.html, while one under assets gets 404. The constructor
 * must succeed first, because resolve and inside depend on root_ being canonical. page_config and
 * default_web_dir are free helpers for the config endpoint and for finding the build folder.
 */
#include "platform/http/static_files.hpp"

#include <boost/json.hpp>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kt::http {

namespace fs = std::filesystem;

namespace {

// Each byte is cast to unsigned char before tolower, because a negative char argument is undefined
// behaviour.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every leading slash is stripped, so "//rest/v1" yields "rest". A path with no further slash
// yields the whole remainder, and "/" yields an empty string.
std::string first_segment(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path.substr(0, path.find('/')));
}

// Compares whole path components, not string prefixes, so a root /x/dist does not contain
// /x/dist-other. Both paths must be canonical for this to hold. p equal to root counts as inside.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

Response not_found() { return Response::text(404, "Nicht gefunden.\n"); }

}  // namespace

// Only the first segment is matched, ignoring case, so "/HEALTH" matches but "/healthcheck" and
// "/restaurants" do not.
bool is_api_path(std::string_view path) {
  static const char* kApi[] = {"rest", "auth", "storage", "realtime", "functions", "health"};
  std::string first = lower(first_segment(path));
  for (const char* a : kApi)
    if (first == a) return true;
  return false;
}

std::string_view content_type_for(std::string_view file_name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  auto dot = file_name.rfind('.');
  auto slash = file_name.rfind('/');
  // A dot that comes before the last slash belongs to a folder name, so "dir.d/noext" has no
  // extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  // The extension keeps its dot and is lowered, so "a.HTML" looks up ".html".
  std::string ext = lower(file_name.substr(dot));
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

StaticFiles::StaticFiles(const fs::path& root) {
  std::error_code ec;
  // A missing folder sets ec instead of throwing, and canonical resolves links, which gives
  // resolve a fixed root to compare against.
  root_ = fs::canonical(root, ec);
  if (ec || !fs::is_directory(root_) || !fs::is_regular_file(root_ / "index.html"))
    throw std::runtime_error("no built page in " + root.string() + " (index.html missing)");
}

// The file a page path names, when it is a regular file inside the root (after following links).
std::optional<fs::path> StaticFiles::resolve(std::string_view path) const {
  fs::path rel;
  std::size_t i = 0;
  // The <= lets the segment after the last slash be handled. Empty segments from doubled or
  // trailing slashes are skipped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty()) continue;
    // Dot segments, backslashes and NULs reject the whole path instead of being normalised, so
    // "/./index.html" resolves to nothing and falls back.
    if (seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos)
      return std::nullopt;
    rel /= std::string(seg);
  }
  // A path made only of slashes, such as "/", names index.html.
  if (rel.empty()) rel = "index.html";
  std::error_code ec;
  // canonical follows every link and fails on missing files. A link leading out of root_ is caught
  // by inside afterwards, while a link that stays inside is served.
  fs::path real = fs::canonical(root_ / rel, ec);
  if (ec || !inside(root_, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

Response StaticFiles::file_response(const fs::path& file, bool immutable) const {
  std::ifstream in(file, std::ios::binary);
  if (!in) return not_found();
  std::ostringstream ss;
  // The whole file is read into memory; a HEAD request gets the body too.
  ss << in.rdbuf();
  Response r;
  r.status = 200;
  r.body = ss.str();
  r.set_header("Content-Type", std::string(content_type_for(file.filename().string())));
  r.set_header("Cache-Control", immutable ? "public, max-age=31536000, immutable" : "no-cache");
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}

Response StaticFiles::serve(const Request& req) const {
  // The API check runs before the method check, so POST /rest gets 404, not 405.
  if (is_api_path(req.path)) return Response::json(404, R"({"error":"Unbekannter Pfad."})");
  if (req.method != "GET" && req.method != "HEAD") {
    Response r = Response::text(405, "Nur GET und HEAD.\n");
    r.set_header("Allow", "GET, HEAD");
    return r;
  }
  // This comparison is case-sensitive, unlike is_api_path.
  bool asset = first_segment(req.path) == "assets";
  // Hashed names change with their content, so they may be kept for good.
  if (auto file = resolve(req.path)) return file_response(*file, asset && file->filename() != "index.html");
  // A missing hashed file gets 404, so it is not answered with the HTML page.
  if (asset) return not_found();
  return file_response(root_ / "index.html", false);
}

Response page_config(std::string_view public_url, std::string_view anon_key) {
  std::string url(public_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  Response r = Response::json(200, boost::json::serialize(boost::json::object{{"url", url}, {"anon_key", anon_key}}));
  r.set_header("Cache-Control", "no-store");
  return r;
}

std::optional<fs::path> default_web_dir() {
  std::vector<fs::path> candidates;
  std::error_code ec;
  // If this link cannot be read, only the working-directory candidate is tried. The candidate is
  // the folder above the executable's folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) candidates.push_back(exe.parent_path().parent_path() / "web" / "dist");
  // On failure current_path returns an empty path, which turns this candidate into the relative
  // "web/dist".
  candidates.push_back(fs::current_path(ec) / "web" / "dist");
  for (const auto& c : candidates)
    if (fs::is_regular_file(c / "index.html", ec)) return c;
  return std::nullopt;
}

}  // namespace kt::http
