/*
 * Serves compiled-in, brotli-compressed files by request path. The path is first normalised, then
 * looked up by exact match in a table, and a hit is decompressed into a string and given a content
 * type from its extension. When nothing matches and the last path segment has no dot, the lookup
 * falls back to /index.html, so page routes load the entry page while a missing file yields
 * nullopt.
 */
#include "core/assets.hpp"

#include <brotli/decode.h>

#include <cstring>

namespace kt::host {

// The query or fragment is cut before the slash is added, so "sw.js?x=1" becomes "/sw.js", and
// both "" and "/" end up as "/index.html".
std::string normalise_asset_path(std::string_view p) {
  if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
  std::string out = p.empty() || p[0] != '/' ? "/" + std::string(p) : std::string(p);
  if (out == "/") out = "/index.html";
  return out;
}

std::string content_type_for(std::string_view path) {
  struct Row { const char* ext; const char* type; };
  static constexpr Row rows[] = {
      {".html", "text/html; charset=utf-8"},       {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},                   {".webmanifest", "application/manifest+json"},
      {".json", "application/json"},               {".png", "image/png"},
      {".ico", "image/x-icon"},                    {".woff2", "font/woff2"},
      {".woff", "font/woff"},                      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},               {".map", "application/json"},
  };
  for (const auto& r : rows) {
    size_t n = std::strlen(r.ext);
    // Rows are tried in order and the first suffix match wins; the path must be longer than the
    // extension, so a bare ".css" gets the octet-stream fallback.
    if (path.size() > n && path.substr(path.size() - n) == r.ext) return r.type;
  }
  return "application/octet-stream";
}

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  for (size_t i = 0; i < table.count; ++i)
    if (table.items[i].data && path == table.items[i].path) return &table.items[i];
  return nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
  // The buffer is sized to plain_size, and the decode must fill it exactly, so a short result
  // counts as failure just like corrupt input.
  std::string out(asset.plain_size, '\0');
  size_t n = out.size();
  if (BrotliDecoderDecompress(asset.size, asset.data, &n, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      n != asset.plain_size)
    return std::nullopt;
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string path = normalise_asset_path(request_path);
  const Asset* a = find_asset(table, path);
  if (!a) {
    // Client-side routes ("/einstellungen") have no file; missing files (".js") stay missing.
    auto slash = path.rfind('/');
    // A dot after the last slash marks a file: "/einstellungen" falls back to the entry page,
    // while "/assets/x.js" returns nullopt.
    if (path.find('.', slash) != std::string::npos) return std::nullopt;
    path = "/index.html";
    a = find_asset(table, path);
    if (!a) return std::nullopt;
  }
  auto body = decompress(*a);
  if (!body) return std::nullopt;
  return ServedAsset{path, content_type_for(path), std::move(*body)};
}

}  // namespace kt::host
