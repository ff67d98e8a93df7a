// Compiled-in page assets: brotli-compressed files looked up by site path.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kt::host {

struct Asset {
  const char* path;  // site-relative, e.g. "/assets/index-abc.js"
  const unsigned char* data;
  size_t size;        // compressed
  size_t plain_size;
};

struct AssetTable {
  const Asset* items;
  size_t count;
};

extern const AssetTable kEmbeddedWeb;
extern const AssetTable kEmbeddedIcons;

struct ServedAsset {
  std::string path;
  std::string content_type;
  std::string body;
};

// Reduces a request path to a table path: drops query and fragment, "/" → "/index.html".
std::string normalise_asset_path(std::string_view request_path);
std::string content_type_for(std::string_view path);
const Asset* find_asset(const AssetTable& table, std::string_view path);
std::optional<std::string> decompress(const Asset& asset);
// Looks the path up; a route without a file extension falls back to the entry page.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace kt::host
