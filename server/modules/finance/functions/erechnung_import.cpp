/*
 * Serves the e-invoice read function. handle accepts a POST either with the file as the body
 * (workspace_id in the query) or with a JSON body naming an object in the documents bucket. It
 * checks membership and, for stored objects, the key's syntax, the key's workspace and the view
 * right. It then passes the bytes, name and media type to einvoice::import_invoice. own_party
 * supplies the workspace's name and company.vat_id, so the importer can compare the invoice's
 * buyer with them. A file the reader refuses becomes 422 with the reader's message, and success
 * becomes 200 with the result as JSON.
 */
#include "modules/finance/functions/erechnung_import.hpp"

#include <boost/json.hpp>
#include <cctype>
#include <optional>
#include <string>

#include "lib/einvoice/import.hpp"
#include "platform/functions/functions.hpp"
#include "platform/storage/keys.hpp"
#include "platform/storage/storage.hpp"

namespace kt::modules::finance {

namespace json = boost::json;
using functions::error;
using functions::json_response;

namespace {

// Used both as the bucket read from and as the resource whose view right handle checks.
constexpr std::string_view kBucket = "documents";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "Application/PDF; charset=x" → "application/pdf".
std::string media_type(std::string_view header) {
  header = header.substr(0, header.find(';'));
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  return lower(header);
}

// A missing key or a non-string value yields an empty string, which handle treats as not given.
std::string field(const json::object& b, std::string_view key) {
  auto* v = b.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The workspace's own party for the import checks: VAT id from the company profile, the
// workspace's name.
einvoice::ImportOptions own_party(FunctionContext& ctx, const std::string& workspace_id) {
  einvoice::ImportOptions opt;
  auto conn = ctx.engine.acquire();
  auto r = conn->query("SELECT name, company FROM workspaces WHERE id = ?", {workspace_id});
  if (r.rows.empty()) return opt;
  if (auto* name = std::get_if<std::string>(&r.rows[0][0]); name && !name->empty()) opt.eigenerName = *name;
  if (auto* text = std::get_if<std::string>(&r.rows[0][1])) {
    boost::system::error_code ec;
    json::value company = json::parse(*text, ec);
    if (!ec && company.is_object()) {
      std::string vat = field(company.as_object(), "vat_id");
      if (vat.find_first_not_of(" \t") != std::string::npos) opt.eigeneUstId = vat;
    }
  }
  return opt;
}

struct File {
  std::string bytes, name, type;
};

// The name comes from the key's file-name part, and the type comes from the stored content type,
// not from an extension.
std::optional<File> read_stored(storage::Service& store, const std::string& key) {
  auto obj = store.get(kBucket, key);
  if (!obj) return std::nullopt;
  File f;
  f.bytes = std::move(obj->data);
  f.name = std::string(storage::key_file_name(key));
  f.type = media_type(obj->content_type);
  return f;
}

http::Response answer(const File& f, const einvoice::ImportOptions& opt) {
  auto result = einvoice::import_invoice(f.bytes, f.name, f.type, opt);
  if (auto* refused = std::get_if<einvoice::ReadError>(&result)) return error(422, refused->message);
  return json_response(200, einvoice::to_json(std::get<einvoice::ImportResult>(result)));
}

http::Response handle(FunctionContext& ctx, const http::Request& req) {
  if (req.method != "POST") return error(405, "Bitte die Datei mit POST senden.");
  // A workspace_id query parameter, even an empty one, selects the upload path, so an empty one
  // gives 400 instead of falling through to the JSON body.
  auto upload_ws = storage::query_param(req.query, "workspace_id");
  ctx.load_memberships();

  if (upload_ws) {
    // The file itself is the body.
    if (upload_ws->empty()) return error(400, kKeinBereich);
    if (!ctx.caller.membership(*upload_ws)) return error(403, kKeinZugriff);
    File f;
    f.name = storage::query_param(req.query, "name").value_or("");
    f.type = media_type(req.header("content-type"));
    // For a form-data body the file part's own content type replaces the outer one; the name still
    // comes from the query.
    if (f.type == "multipart/form-data") {
      // A FormData body: the file part's bytes and type.
      auto part = storage::parse_multipart(req.header("content-type"), req.body);
      if (!part) return error(400, "Die Anfrage enthält keine Datei.");
      f.bytes = std::move(part->data);
      f.type = media_type(part->content_type);
    } else {
      f.bytes = req.body;
    }
    return answer(f, own_party(ctx, *upload_ws));
  }

  // Membership is checked before the key is looked at, so a non-member gets 403 whatever key is
  // sent. Key syntax is checked before the key's workspace is compared.
  json::object body = FunctionContext::json_body(req);
  std::string ws = field(body, "workspace_id");
  std::string key = field(body, "storage_key");
  if (ws.empty()) return error(400, kKeinBereich);
  if (key.empty()) return error(400, "Bitte die Datei mitsenden oder ihren Speicherort angeben (storage_key).");
  if (!ctx.caller.membership(ws)) return error(403, kKeinZugriff);
  if (storage::key_problem(key)) return error(400, kUngueltigerSchluessel);
  if (storage::key_workspace(key) != ws) return error(403, kFremderSchluessel);
  if (!ctx.caller.can(ws, kBucket, "view")) return error(403, kKeinZugriffBelege);
  if (!ctx.storage) return error(503, "Der Dateispeicher ist nicht verfügbar.");
  auto f = read_stored(*ctx.storage, key);
  if (!f) return error(404, kDateiFehlt);
  return answer(*f, own_party(ctx, ws));
}

}  // namespace

// allow_anonymous is false, so only identified callers reach handle.
void register_erechnung_import(Registry& reg) {
  reg.function(Function{std::string(kErechnungLesen), /*allow_anonymous=*/false, handle});
}

}  // namespace kt::modules::finance
