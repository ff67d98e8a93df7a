/*
 * Implements the documents module's procedures: listing and restoring the workspace trash through
 * the registered trash providers, patching a workspace's settings and modules, reporting database
 * size, and previewing retention rules and listing their categories. Each procedure checks the
 * caller before reading data: sign-in alone, or through require_member, membership and an optional
 * area permission. Procedures that need the registry capture it by pointer at registration, so the
 * registry must outlive them. Failures are raised as ApiError with an HTTP status and a
 * SQLSTATE-style code.
 */
#include <algorithm>

#include "modules/documents/documents.hpp"
#include "modules/documents/rules.hpp"
#include "platform/access/memberships.hpp"
#include "platform/core/error.hpp"
#include "platform/data/rows.hpp"

namespace kt::modules::documents {

namespace {

void require_user(const Context& ctx) {
  if (!ctx.caller.is_user()) throw ApiError(401, "42501", "permission denied: sign-in required");
}

// Missing and null count as absent: an error when required, otherwise an empty string. A non-text
// value is always an error.
std::string text_arg(const json::object& a, std::string_view name, bool required = true) {
  auto* v = a.if_contains(name);
  if (!v || v->is_null()) {
    if (required) throw ApiError(400, "22023", "Parameter " + std::string(name) + " fehlt.");
    return {};
  }
  if (!v->is_string()) throw ApiError(400, "22023", "Parameter " + std::string(name) + " muss ein Text sein.");
  return std::string(v->as_string());
}

const json::object& object_arg(const json::object& a, std::string_view name) {
  auto* v = a.if_contains(name);
  if (!v || !v->is_object()) throw ApiError(400, "22023", "Parameter " + std::string(name) + " muss ein Objekt sein.");
  return v->as_object();
}

// The caller must be an active member of the workspace; with `area` also allowed that action.
void require_member(Context& ctx, const std::string& ws, std::string_view area = {}, std::string_view action = {}) {
  require_user(ctx);
  if (!catalog::valid_uuid(ws)) throw ApiError(400, "22P02", "invalid input syntax for type uuid: \"" + ws + "\"");
  access::ensure_memberships(ctx.tx, ctx.caller);
  if (!ctx.caller.membership(ws)) throw forbidden("Kein Zugriff auf diesen Bereich.");
  if (!area.empty() && !ctx.caller.can(ws, area, action)) throw forbidden("Keine Berechtigung für diese Aktion.");
}

const trash::Provider* provider_for(const Registry& reg, std::string_view type) {
  for (const auto& p : reg.trash_providers)
    if (p.entity_type == type) return &p;
  return nullptr;
}

// Entries of every provider are merged and sorted once, so the order does not depend on
// registration order. An empty subtitle is sent as null.
json::value papierkorb(Context& ctx, const json::object& a, const Registry& reg) {
  std::string ws = text_arg(a, "p_workspace_id");
  require_member(ctx, ws);
  std::vector<trash::Entry> all;
  for (const auto& p : reg.trash_providers) {
    auto part = p.list(ctx, ws);
    all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  trash::sort_entries(all);
  json::array out;
  for (auto& e : all) {
    json::object o{{"entity_type", std::move(e.entity_type)}, {"entity_id", std::move(e.entity_id)},
                   {"title", std::move(e.title)}};
    o["subtitle"] = e.subtitle.empty() ? json::value(nullptr) : json::value(e.subtitle);
    o["deleted_at"] = std::move(e.deleted_at);
    out.push_back(std::move(o));
  }
  return out;
}

json::value papierkorb_wiederherstellen(Context& ctx, const json::object& a, const Registry& reg) {
  std::string ws = text_arg(a, "p_workspace_id");
  std::string type = text_arg(a, "p_entity_type");
  std::string id = text_arg(a, "p_entity_id");
  require_member(ctx, ws);
  const trash::Provider* p = provider_for(reg, type);
  if (!p) throw ApiError(400, "22023", "Unbekannter Papierkorb-Typ: " + type);
  // The type is resolved before the id is checked, so an unknown type reports first.
  if (!catalog::valid_uuid(id)) throw ApiError(400, "22P02", "invalid input syntax for type uuid: \"" + id + "\"");
  // A false result from the provider's restore becomes 404.
  if (!p->restore(ctx, ws, id))
    throw ApiError(404, "PGRST116", "Der Eintrag liegt nicht (mehr) im Papierkorb oder darf nicht wiederhergestellt werden.");
  return true;
}

// Reads the workspace's json column, lets `merge` change it and writes it back as the caller (the
// row policy of workspaces asks for settings/edit; the update reaches every member's live feed).
json::value patch_workspace_json(Context& ctx, const std::string& ws, const char* column,
                                 const std::function<void(json::object&)>& merge) {
  require_member(ctx, ws, "settings", "edit");
  const catalog::Table& t = *ctx.catalog.find("workspaces");
  // A missing column or a non-object value starts the merge from an empty object.
  auto rows = data::select(ctx, t, {"t.\"id\" = ?", {ws}});
  if (rows.empty()) throw forbidden("Kein Zugriff auf diesen Bereich.");
  json::object current;
  if (auto* v = rows[0].if_contains(column); v && v->is_object()) current = v->as_object();
  merge(current);
  auto written = data::update(ctx, t, {"t.\"id\" = ?", {ws}}, json::object{{column, current}});
  // No written row means the row policy refused the update.
  if (written.empty()) throw forbidden("Keine Berechtigung für diese Aktion.");
  return current;
}

json::value set_workspace_setting(Context& ctx, const json::object& a) {
  std::string ws = text_arg(a, "p_workspace_id");
  const json::object& patch = object_arg(a, "p_patch");
  // The whole patch is checked before anything is written, so one bad entry leaves the settings
  // unchanged.
  for (const auto& kv : patch) {
    if (kv.key().empty() || kv.key().size() > 100)
      throw ApiError(400, "22023", "Ungültiger Schlüssel einer Bereichseinstellung.");
    if (!kv.value().is_string() && !kv.value().is_null())
      throw ApiError(400, "22023", "Der Wert von „" + std::string(kv.key()) + "\" muss ein Text sein.");
  }
  return patch_workspace_json(ctx, ws, "settings", [&](json::object& settings) {
    for (const auto& kv : patch) {
      // Null deletes a key. Example: {"papierkorb_tage":"30","x":null} sets one key and removes
      // "x".
      if (kv.value().is_null()) settings.erase(kv.key());
      else settings[kv.key()] = kv.value();
    }
  });
}

json::value set_workspace_modules(Context& ctx, const json::object& a) {
  std::string ws = text_arg(a, "p_workspace_id");
  const json::object& patch = object_arg(a, "p_patch");
  for (const auto& kv : patch) {
    // Keys must pass valid_view_key and values must be booleans. Merged keys are only overwritten,
    // never removed.
    if (!valid_view_key(kv.key())) throw ApiError(400, "22023", "Unbekannte Ansicht: " + std::string(kv.key()));
    if (!kv.value().is_bool())
      throw ApiError(400, "22023", "Der Wert von „" + std::string(kv.key()) + "\" muss wahr oder falsch sein.");
  }
  return patch_workspace_json(ctx, ws, "modules", [&](json::object& modules) {
    for (const auto& kv : patch) modules[kv.key()] = kv.value();
  });
}

json::value datenbank_nutzung(Context& ctx, const json::object&) {
  require_user(ctx);
  // Postgres reports its database size; other dialects use SQLite's page count times page size.
  const bool pg = ctx.tx.dialect().name() == "postgres";
  auto total = ctx.tx
                   .query(pg ? "SELECT pg_database_size(current_database())"
                             : "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()")
                   .scalar_int()
                   .value_or(0);
  // Mail and the AI search index are not stored on this server yet.
  json::object row{{"bytes_gesamt", total}, {"bytes_mail", 0}, {"mails", 0}, {"bytes_embeddings", 0}};
  // The answer is a one-row array.
  return json::array{std::move(row)};
}

const retention::Category* category_for(const Registry& reg, std::string_view k) {
  for (const auto& c : reg.retention_categories)
    if (c.kategorie == k) return &c;
  return nullptr;
}

json::value aufbewahrung_vorschau(Context& ctx, const json::object& a, const Registry& reg) {
  std::string ws = text_arg(a, "p_workspace_id");
  std::string k = text_arg(a, "p_kategorie");
  require_member(ctx, ws, "settings", "view");
  if (!known_retention_category(k)) throw ApiError(400, "22023", "Unbekannte Kategorie: " + k);
  // The default is 90 days. Unsigned values beyond the signed range become the maximum, and
  // doubles are truncated, e.g. 12.7 gives 12. The clamp then limits every value to 1 through
  // kMaxRuleDays, e.g. 0 gives 1.
  std::int64_t tage = 90;
  if (auto* v = a.if_contains("p_tage"); v && !v->is_null()) {
    if (v->is_int64()) tage = v->as_int64();
    else if (v->is_uint64()) tage = kMaxRuleDays;
    else if (v->is_double()) tage = v->as_double() > double(kMaxRuleDays) ? kMaxRuleDays : std::int64_t(v->as_double());
    else throw ApiError(400, "22023", "Parameter p_tage muss eine Zahl sein.");
  }
  tage = std::clamp<std::int64_t>(tage, 1, kMaxRuleDays);
  bool nur_gelesene = false;
  if (auto* v = a.if_contains("p_nur_gelesene"); v && v->is_bool()) nur_gelesene = v->as_bool();
  const retention::Category* c = category_for(reg, k);
  // A category without a count step previews 0.
  if (!c || !c->count) return 0;  // the owning module is not built: nothing to remove
  // The preview cutoff uses the wall clock, unlike the job, which uses its context's clock.
  retention::Rule rule{ws, int(tage), nur_gelesene, timestamp_of(Clock::now() - std::chrono::hours(24) * tage)};
  return c->count(ctx, rule);
}

json::value aufbewahrung_kategorien(Context& ctx, const json::object&, const Registry& reg) {
  require_user(ctx);
  json::array out;
  // The four categories are listed in fixed order. "verfuegbar" is true whenever a module
  // registered the category, with or without count or apply steps.
  for (const char* k : {"benachrichtigungen", "ki_nutzung", "mail_papierkorb", "mail_spam"})
    out.push_back(json::object{{"kategorie", k}, {"verfuegbar", category_for(reg, k) != nullptr}});
  return out;
}

}  // namespace

void register_procedures(Registry& reg) {
  const Registry* r = &reg;
  reg.procedure({"papierkorb", [r](Context& c, const json::object& a) { return papierkorb(c, a, *r); }, false});
  reg.procedure({"papierkorb_wiederherstellen",
                 [r](Context& c, const json::object& a) { return papierkorb_wiederherstellen(c, a, *r); }, true});
  reg.procedure({"set_workspace_setting", set_workspace_setting, true});
  reg.procedure({"set_workspace_modules", set_workspace_modules, true});
  reg.procedure({"datenbank_nutzung", datenbank_nutzung, false});
  reg.procedure({"aufbewahrung_vorschau",
                 [r](Context& c, const json::object& a) { return aufbewahrung_vorschau(c, a, *r); }, false});
  reg.procedure({"aufbewahrung_kategorien",
                 [r](Context& c, const json::object& a) { return aufbewahrung_kategorien(c, a, *r); }, false});
}

}  // namespace kt::modules::documents
