/*
 * Serves the two download functions, PDF and XML, of a finance document. A POST names the
 * document, and load reads it as the caller, so its row policy decides access; the related rows
 * are read with the server caller in the same transaction. The mapping turns these rows into a
 * snapshot for the XML or PDF writer. A finalised document that already has an archived file is
 * answered from storage. Otherwise the bytes freshly written for a finalised document are archived
 * once per document and kind, guarded by the document_archive table that register_tables declares
 * along with document_layouts.
 */
#include "modules/finance/print/print.hpp"

#include <boost/json.hpp>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "lib/invoice/cii_writer.hpp"
#include "lib/invoice/pdf_layout.hpp"
#include "modules/finance/print/mapping.hpp"
#include "modules/finance/rows.hpp"
#include "platform/access/policies.hpp"
#include "platform/core/error.hpp"
#include "platform/data/rows.hpp"
#include "platform/functions/functions.hpp"
#include "platform/storage/keys.hpp"
#include "platform/storage/storage.hpp"

namespace kt::modules::finance {

namespace json = boost::json;
using catalog::Column;
using catalog::col;
using catalog::Default;
using catalog::Predicate;
using catalog::Type;
using functions::error;

namespace {

// Archive writes and the reads of archived files both use this bucket, so stored keys are only
// found under this name.
constexpr std::string_view kBucket = "documents";

// ext_of also provides the value of the archive guard's kind column. The strings "pdf" and "xml"
// therefore decide which archive rows a download matches.
enum class Kind { pdf, xml };

const char* ext_of(Kind k) { return k == Kind::pdf ? "pdf" : "xml"; }
const char* mime_of(Kind k) { return k == Kind::pdf ? "application/pdf" : "application/xml"; }


// Accepts only the 8-4-4-4-12 form with dashes at 8, 13, 18 and 23 and hex digits of either case
// elsewhere, for example "0a1b2c3d-0000-4000-8000-000000000001". handle answers 404 for anything
// else before any query runs.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Fonts and colour profile, read on the first PDF request of the process; null when missing.
std::shared_ptr<const pdf::Resources> resources() {
  static std::once_flag once;
  static std::shared_ptr<const pdf::Resources> res;
  // The lambda catches its own exception, so call_once completes even when loading fails. res then
  // stays null, and every later PDF request gets 503 until the process restarts.
  std::call_once(once, [] {
    try {
      res = pdf::Resources::load(pdf::ResourcePaths::debian());
    } catch (const std::exception& e) {
      std::cerr << "render-invoice-pdf: " << e.what() << "\n";
    }
  });
  return res;
}

// Decoded logos by their PNG bytes: a workspace prints the same logo on every document.
std::shared_ptr<const pdf::Image> logo_image(const std::string& png) {
  // An empty string means no usable logo; nothing is cached for it.
  if (png.empty()) return nullptr;
  static std::mutex mu;
  // Entries are matched by their full PNG bytes with a linear scan, and at most 16 are kept.
  static std::vector<std::pair<std::string, std::shared_ptr<const pdf::Image>>> cache;  // newest last
  {
    std::lock_guard lock(mu);
    for (auto& e : cache)
      if (e.first == png) return e.second;
  }
  // The lock is released while decoding, so two requests with the same new logo may both decode it
  // and both append an entry.
  auto img = pdf::decode_png(png);
  // A failed decode is not cached and is attempted again on every request.
  if (!img) return nullptr;
  std::lock_guard lock(mu);
  // The front entry is the oldest inserted and is evicted first; a hit does not move an entry.
  if (cache.size() >= 16) cache.erase(cache.begin());
  cache.emplace_back(png, img);
  return img;
}

// The table name must be one the catalog knows, because the result of find is dereferenced
// unchecked.
std::vector<json::object> select(Context& ctx, std::string_view table, Predicate where) {
  return data::select(ctx, *ctx.catalog.find(table), where);
}

// Reads what the download needs. The document is read as the caller (its policy is the access
// check); everything else as the server. Answers {"status","error"} when refused.
json::object load(FunctionContext& fctx, const std::string& id, Kind kind) {
  json::value v = fctx.transaction(false, [&](Context& ctx) -> json::value {
    // Read with the requester's context, so the documents_fin policy decides whether the row is
    // visible at all.
    auto docs = select(ctx, "documents_fin", Predicate{"t.id = ?", {id}});
    auto server = access::Caller::server_caller();
    // Shares the transaction, catalog and change list but uses the server caller, so the related
    // rows below are read without the requester's policies.
    Context sctx{server, ctx.tx, ctx.catalog, ctx.changes};
    if (docs.empty()) {
      // The plain query ignores policies and tells a hidden row from a missing one. A member of
      // the document's workspace gets 403; everyone else, and a missing row, get the same 404.
      auto ws = ctx.tx.query("SELECT workspace_id FROM documents_fin WHERE id = ?", {id}).scalar_text();
      if (ws && ctx.caller.membership(*ws))
        return json::object{{"status", 403}, {"error", "Du darfst die Rechnungen dieses Bereichs nicht ansehen."}};
      return json::object{{"status", 404}, {"error", "Der Beleg wurde nicht gefunden."}};
    }
    json::object out;
    json::object& doc = docs[0];
    std::string ws = rows::text(doc, "workspace_id");
    std::string kind_key = rows::text(doc, "doc_type");
    // Only the status "finalized" counts as final; it decides the layout read and the archive
    // lookup below.
    bool final = rows::text(doc, "status") == "finalized";
    json::array items;
    for (auto& r : select(sctx, "document_items", Predicate{"t.document_id = ?", {id}})) items.push_back(std::move(r));
    out["items"] = std::move(items);
    auto w = select(sctx, "workspaces", Predicate{"t.id = ?", {ws}});
    out["workspace"] = w.empty() ? json::object() : w[0];
    // The kind layout is read only for non-final documents, matching resolve_design, which ignores
    // it once a document is finalised.
    if (!final) {
      auto layout = select(sctx, "document_layouts", Predicate{"t.workspace_id = ? AND t.doc_type = ?", {ws, kind_key}});
      if (!layout.empty()) out["layout"] = rows::object(layout[0], "design");
    }
    json::array defs;
    for (auto& r : select(sctx, "document_fields", Predicate{"t.workspace_id = ? AND t.doc_type = ?", {ws, kind_key}}))
      defs.push_back(std::move(r));
    out["fields"] = std::move(defs);
    auto type = select(sctx, "document_types", Predicate{"t.workspace_id = ? AND t.key = ?", {ws, kind_key}});
    // An empty label makes the mapping use the built-in label of the kind.
    out["label"] = type.empty() ? std::string() : rows::text(type[0], "label");
    // A cancellation carries the number of the cancelled document. A missing row or null number
    // gives "".
    if (std::string cancels = rows::text(doc, "cancels_id"); !cancels.empty())
      out["preceding"] = ctx.tx.query("SELECT number FROM documents_fin WHERE id = ?", {cancels}).scalar_text().value_or("");
    // Archived files with deleted_at set do not count, so once such a file is deleted the next
    // download renders and archives again.
    if (final) {
      auto r = ctx.tx.query(
          "SELECT f.storage_key, f.name FROM document_archive a JOIN files f ON f.id = a.file_id "
          "WHERE a.document_id = ? AND a.kind = ? AND f.deleted_at IS NULL",
          {id, std::string(ext_of(kind))});
      if (!r.empty()) {
        // Only text cells are taken; a null leaves the key absent, and handle then renders instead
        // of reading storage.
        if (auto* k = std::get_if<std::string>(&r.rows[0][0])) out["archived_key"] = *k;
        if (auto* n = std::get_if<std::string>(&r.rows[0][1])) out["archived_name"] = *n;
      }
    }
    // doc refers into docs and is read through the lines above, so it must be moved last.
    out["document"] = std::move(doc);
    return out;
  });
  return std::move(v.as_object());
}

// A missing or non-array value gives an empty list, and non-object elements are skipped.
std::vector<json::object> objects(const json::value* v) {
  std::vector<json::object> out;
  if (v && v->is_array())
    for (const auto& e : v->as_array())
      if (e.is_object()) out.push_back(e.as_object());
  return out;
}

// nullopt when the bucket has no object under the key.
std::optional<std::string> read_stored(storage::Service& store, const std::string& key) {
  auto obj = store.get(kBucket, key);
  if (!obj) return std::nullopt;
  return std::move(obj->data);
}

http::Response file_response(Kind kind, const std::string& name, std::string bytes) {
  http::Response r;
  r.status = 200;
  r.body = std::move(bytes);
  r.set_header("Content-Type", mime_of(kind));
  r.set_header("Content-Disposition", storage::content_disposition(true, name));
  // no-store keeps browsers and proxies from keeping a copy of the document.
  r.set_header("Cache-Control", "private, no-store");
  return r;
}

// Archives the first download of a finalised document: the object under a new key, then in one
// write transaction the `files` row and the guard row (one per document and kind). When another
// download archived first, its bytes are the answer and ours are removed again. Returns the
// bytes to send.
std::string archive(FunctionContext& fctx, const std::string& workspace_id, const std::string& document_id,
                    const std::string& issue_date, Kind kind, const std::string& name, std::string bytes) {
  // Without storage the bytes are still sent but nothing is archived, so the next download renders
  // again.
  if (!fctx.storage) {
    std::cerr << "Beleg konnte nicht archiviert werden: kein Dateispeicher\n";
    return bytes;
  }
  // nullopt leaves retain_until unset on the files row.
  auto until = print::retain_until(issue_date);
  // The first 8 characters of a new UUID are hex, giving keys such as "ws-1/0123abcd-RE_1.pdf".
  std::string key = print::archive_key(workspace_id, catalog::new_uuid().substr(0, 8), name);
  try {
    // The object is written before the transaction, so a committed files row always has its
    // object. If the put fails, the bytes are returned unarchived.
    fctx.storage->put(kBucket, key, mime_of(kind), bytes, /*upsert=*/false,
                      fctx.caller.is_user() ? fctx.caller.user_id : std::string());
  } catch (const std::exception& e) {
    std::cerr << "Beleg konnte nicht archiviert werden: " << e.what() << "\n";
    return bytes;
  }
  json::value winner;
  try {
    winner = fctx.transaction(true, [&](Context& ctx) -> json::value {
      auto server = access::Caller::server_caller();
      Context sctx{server, ctx.tx, ctx.catalog, ctx.changes};
      // Checked again inside the write transaction, because another first download may have
      // committed since load read the archive.
      auto r = ctx.tx.query(
          "SELECT f.storage_key FROM document_archive a JOIN files f ON f.id = a.file_id "
          "WHERE a.document_id = ? AND a.kind = ? AND f.deleted_at IS NULL",
          {document_id, std::string(ext_of(kind))});
      // Returns the winner's key as a string. If the key were null, "" would be read, fail, and
      // our fresh bytes would be sent.
      if (!r.empty()) return json::value(r.scalar_text().value_or(""));
      json::object row{{"workspace_id", workspace_id},
                       {"name", name},
                       {"storage_key", key},
                       {"mime_type", mime_of(kind)},
                       {"size_bytes", std::int64_t(bytes.size())},
                       {"entity_type", "document"},
                       {"entity_id", document_id},
                       {"tags", json::array{"beleg", "archiv"}}};
      if (until) row["retain_until"] = *until;
      // at(0) throws when the insert returns no row; the catch below then removes our object.
      auto files = data::insert(sctx, *ctx.catalog.find("files"), {std::move(row)});
      std::string file_id = rows::text(files.at(0), "id");
      // A guard row whose file was deleted after its retention ended now points to the new file.
      ctx.tx.query("DELETE FROM document_archive WHERE document_id = ? AND kind = ?",
                   {document_id, std::string(ext_of(kind))});
      // (document_id, kind) is the primary key. If a parallel download inserted the same pair,
      // this insert fails, the transaction throws, our object is removed and our bytes are sent.
      ctx.tx.query(
          "INSERT INTO document_archive (document_id, kind, workspace_id, file_id, created_at) VALUES (?, ?, ?, ?, ?)",
          {document_id, std::string(ext_of(kind)), workspace_id, file_id, catalog::now_timestamp()});
      return json::value(nullptr);
    });
  } catch (const std::exception& e) {
    std::cerr << "Beleg konnte nicht archiviert werden: " << e.what() << "\n";
    fctx.storage->remove_objects(kBucket, {key});
    return bytes;
  }
  // A null result means our row was committed, so our bytes are the archived ones.
  if (!winner.is_string()) return bytes;
  // Another download archived first: answer with its bytes, drop ours.
  try {
    fctx.storage->remove_objects(kBucket, {key});
  } catch (const std::exception& e) {
    std::cerr << "render: unused archive object stays: " << e.what() << "\n";
  }
  // Answering with the winner's stored bytes makes simultaneous first downloads return identical
  // files. If that read fails, our fresh bytes are sent.
  if (auto stored = read_stored(*fctx.storage, std::string(winner.as_string()))) return std::move(*stored);
  return bytes;
}

// Checks run in order: method, then document_id present, then UUID shape. Memberships must be
// loaded before load, whose 403 check asks the caller for membership.
http::Response handle(FunctionContext& ctx, const http::Request& req, Kind kind) {
  if (req.method != "POST") return error(405, "Bitte mit POST aufrufen.");
  json::object body = FunctionContext::json_body(req);
  std::string id;
  // A document_id that is not a string is treated as missing and gets 400.
  if (auto* v = body.if_contains("document_id"); v && v->is_string()) id = std::string(v->get_string());
  if (id.empty()) return error(400, "Bitte einen Beleg angeben (document_id).");
  if (!is_uuid(id)) return error(404, "Der Beleg wurde nicht gefunden.");
  ctx.load_memberships();

  json::object got = load(ctx, id, kind);
  // load adds "status" only when it refuses the request.
  if (auto* st = got.if_contains("status")) return error(int(st->as_int64()), rows::text(got, "error"));

  print::Rows r;
  r.document = rows::object(got, "document");
  r.items = objects(got.if_contains("items"));
  r.workspace = rows::object(got, "workspace");
  if (auto* l = got.if_contains("layout"); l && l->is_object()) r.kind_layout = l->as_object();
  r.field_defs = objects(got.if_contains("fields"));
  r.kind_label = rows::text(got, "label");
  r.preceding_number = rows::text(got, "preceding");
  invoice::Document doc = print::to_document(r);
  std::string ws = rows::text(r.document, "workspace_id");

  // An archived file is returned byte for byte and never rendered again, so later profile or
  // design changes do not alter it.
  if (std::string key = rows::text(got, "archived_key"); !key.empty()) {
    std::string name = rows::text(got, "archived_name");
    if (!ctx.storage) return error(503, "Der Dateispeicher ist nicht verfügbar.");
    auto stored = read_stored(*ctx.storage, key);
    if (!stored) return error(404, "Die archivierte Datei " + name + " fehlt im Dateispeicher.");
    return file_response(kind, name, std::move(*stored));
  }

  std::string name = print::file_name(doc, id, ext_of(kind));
  std::string bytes;
  if (kind == Kind::xml) {
    try {
      // The writer raises NotTaxDocument for documents it does not accept; that becomes 422 with
      // its message.
      bytes = invoice::cii_xml(doc);
    } catch (const invoice::NotTaxDocument& e) {
      return error(422, e.what());
    }
  } else {
    auto res = resources();
    if (!res) return error(503, "Die Schriften für das PDF fehlen auf dem Server.");
    bytes = invoice::render_invoice_pdf(doc, std::move(res), logo_image(doc.issuer.logo_png));
  }
  // Only finalised documents are archived; drafts are rendered fresh on every download.
  if (doc.finalized) bytes = archive(ctx, ws, id, doc.issue_date, kind, name, std::move(bytes));
  return file_response(kind, name, std::move(bytes));
}

void register_tables(Registry& reg) {
  {
    // Layout design per workspace and document kind; an empty design means the workspace default.
    catalog::Table t;
    t.name = "document_layouts";
    t.module = "finance-print";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("doc_type", Type::text, false),
        col("design", Type::json, false, Default::of(json::object())),
        col("updated_at", Type::timestamp, false, Default::current_time()),
    };
    t.foreign_keys = {
        {"document_layouts_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade}};
    // One layout per workspace and kind, which is why load takes layout[0].
    t.uniques = {{"document_layouts_workspace_id_doc_type_key", {"workspace_id", "doc_type"}, ""}};
    t.policy = access::workspace_rows("");
    // A call without a row is ignored. A design that is neither null nor an object is refused with
    // the PostgreSQL check-violation code. Absent or null becomes {}, and every update refreshes
    // updated_at.
    t.hooks = {[](catalog::WriteHookContext&, catalog::Action a, const json::object*, json::object* row) {
      if (!row) return;
      auto it = row->find("design");
      if (it != row->end() && !it->value().is_null() && !it->value().is_object())
        throw ApiError(400, "23514", "Das Layout muss ein Objekt sein.");
      if (it == row->end() || it->value().is_null()) (*row)["design"] = json::object();
      if (a == catalog::Action::update) (*row)["updated_at"] = catalog::now_timestamp();
    }};
    reg.table(std::move(t));
  }
  {
    // One archived file per finalised document and kind ("pdf", "xml"): the guard that keeps
    // two simultaneous first downloads from archiving twice.
    catalog::Table t;
    t.name = "document_archive";
    t.module = "finance-print";
    // This key is the guard: a second archive row for the same document and kind cannot be
    // inserted.
    t.primary_key = {"document_id", "kind"};
    t.columns = {
        col("document_id", Type::uuid, false),
        col("kind", Type::text, false),
        col("workspace_id", Type::uuid, false),
        col("file_id", Type::uuid, false),
        col("created_at", Type::timestamp, false, Default::current_time()),
    };
    t.foreign_keys = {
        {"document_archive_document_id_fkey", "document_id", "documents_fin", "id", catalog::OnDelete::cascade},
        {"document_archive_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade}};
    t.server_only = true;
    t.policy = access::server_only();
    reg.table(std::move(t));
  }
  // Version 1 of the "finance-print" migrations creates both tables.
  reg.migration(Migration{"finance-print", 1, "document layouts and the archive guard",
                          [](const catalog::Catalog& c, const db::Dialect& d) {
                            return std::vector<MigrationStep>{steps::create_table(c, d, "document_layouts", 1),
                                                              steps::create_table(c, d, "document_archive", 1)};
                          }});
}

}  // namespace

// Both functions share handle and differ only in Kind.
void register_print(Registry& reg) {
  register_tables(reg);
  reg.function(Function{std::string(kRenderInvoicePdf), false,
                        [](FunctionContext& ctx, const http::Request& req) { return handle(ctx, req, Kind::pdf); }});
  reg.function(Function{std::string(kInvoiceXml), false,
                        [](FunctionContext& ctx, const http::Request& req) { return handle(ctx, req, Kind::xml); }});
}

}  // namespace kt::modules::finance
