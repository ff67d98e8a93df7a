#pragma once
// Serves the built page (web/dist) at the instance's own address: files by path, index.html for
// every other page path (the page routes itself), never anything outside the folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/types.hpp"

namespace kt::http {

// Paths that belong to the API: never answered with a page file or the fallback.
bool is_api_path(std::string_view path);

// Content-Type for a file name by its extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view file_name);

class StaticFiles {
 public:
  // Throws std::runtime_error when `root` is not a folder holding index.html.
  explicit StaticFiles(const std::filesystem::path& root);

  // GET or HEAD of a page path. Hashed assets (/assets/…) are cached for a year, everything else
  // is revalidated; a missing asset is 404, any other unknown path gets index.html.
  Response serve(const Request& req) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::optional<std::filesystem::path> resolve(std::string_view path) const;
  Response file_response(const std::filesystem::path& file, bool immutable) const;

  std::filesystem::path root_;  // canonical
};

// GET /kontorra-config.json: where the page finds its instance.
Response page_config(std::string_view public_url, std::string_view anon_key);

// The page folder to serve when none is configured: <folder of the executable>/../web/dist, else
// ./web/dist; nullopt when neither holds an index.html.
std::optional<std::filesystem::path> default_web_dir();

}  // namespace kt::http
