/*
 * Declares the document module's tables (folders, files and retention rules), their write hooks,
 * their first migration and a guard on storage removal. Each hook gets the action, the stored row
 * and the incoming row, refuses bad input with errors shaped like database check-constraint
 * failures, and may rewrite the incoming row in place by trimming names, clamping days or
 * restoring job fields. The retention lock acts in two places: file_checks blocks deleting,
 * soft-deleting or re-pointing a locked row, and the storage guard blocks removing the stored
 * object while any row with that key is still locked.
 */
#include <optional>

#include "modules/documents/documents.hpp"
#include "modules/documents/rules.hpp"
#include "platform/access/policies.hpp"
#include "platform/core/error.hpp"

namespace kt::modules::documents {

using catalog::Action;
using catalog::Column;
using catalog::col;
using catalog::Default;
using catalog::Type;

namespace {


// A null object, a missing key and a non-string value all read as empty text, so callers cannot
// tell them apart.
std::string str(const json::object* o, std::string_view key) {
  if (!o) return {};
  auto* v = o->if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
// True only for a key with a non-null value; an empty string counts as present.
bool present(const json::object* o, std::string_view key) {
  if (!o) return false;
  auto* v = o->if_contains(key);
  return v && !v->is_null();
}

// Status 400 with SQLSTATE 23514 (check_violation) and a PostgreSQL-style detail, so hook refusals
// look to clients like a failed check constraint.
ApiError check(std::string_view table, std::string_view constraint, const std::string& message) {
  return ApiError(400, "23514", message,
                  "new row for relation \"" + std::string(table) + "\" violates check constraint \"" +
                      std::string(constraint) + "\"");
}

// Today's UTC day as YYYY-MM-DD, the form retention_locked and the storage guard compare against.
std::string today() { return utc_day(Clock::now()); }

// Retention lock and the rules of the row (see docs/documents.md).
void file_checks(catalog::WriteHookContext&, Action a, const json::object* old_row, json::object* row) {
  const std::string day = today();
  const std::string old_ru = str(old_row, "retain_until");
  if (a == Action::del) {
    // A delete is refused while the stored retain_until still lies ahead; nothing else is checked
    // for deletes.
    if (retention_locked(old_ru, day)) throw forbidden(lock_message(old_ru));
    return;
  }
  if (!row) return;
  std::string name = str(row, "name");
  // A name made only of spaces, tabs or line breaks counts as missing.
  if (name.find_first_not_of(" \t\r\n") == std::string::npos)
    throw check("files", "files_name_check", "Die Datei braucht einen Namen.");
  // The key must lie in the row's own workspace: a row must not lock (or open) another
  // workspace's object.
  std::string ws = str(row, "workspace_id"), key = str(row, "storage_key");
  // Rechecked only on insert or when the key or workspace changes, so an update that leaves both
  // alone is not refused here.
  if (a == Action::insert || str(old_row, "storage_key") != key || str(old_row, "workspace_id") != ws) {
    // The key must start with "<workspace_id>/" and continue past it: for ws "w1", "w1/a.pdf"
    // passes while "w1/" and "w2/a.pdf" fail.
    if (ws.empty() || key.size() <= ws.size() + 1 || key.compare(0, ws.size() + 1, ws + "/") != 0)
      throw check("files", "files_storage_key_check", "Der Speicherschlüssel gehört nicht zu diesem Bereich.");
  }
  // Null tags are accepted; otherwise the value must be an array whose every element is a string.
  if (auto* tags = row->if_contains("tags"); tags && !tags->is_null()) {
    bool ok = tags->is_array();
    if (ok)
      for (const auto& t : tags->as_array()) ok = ok && t.is_string();
    if (!ok) throw check("files", "files_tags_check", "Schlagwörter müssen eine Liste von Wörtern sein.");
  }
  if (auto* size = row->if_contains("size_bytes"); size && size->is_int64() && size->as_int64() < 0)
    throw check("files", "files_size_bytes_check", "Die Dateigröße kann nicht negativ sein.");
  // The remaining retention rules concern changes to an existing row, so inserts end here.
  if (a != Action::update) return;
  std::optional<std::string> new_ru;
  // A missing or null retain_until both become nullopt, which retain_until_change_problem treats
  // as clearing the date.
  if (present(row, "retain_until")) new_ru = str(row, "retain_until");
  if (auto problem = retain_until_change_problem(old_ru, new_ru))
    throw check("files", "files_retain_until_check", *problem);
  // The later of the old and new day decides, so the update that first sets a date already locks:
  // old empty and new 2034-12-31 gives lock_day 2034-12-31.
  const std::string lock_day = new_ru && *new_ru > old_ru ? *new_ru : old_ru;
  if (!retention_locked(lock_day, day)) return;
  // Moving a locked file into soft deletion (deleted_at from absent to set) is refused; clearing
  // deleted_at is not.
  if (!present(old_row, "deleted_at") && present(row, "deleted_at")) throw forbidden(lock_message(lock_day));
  // A locked row may not be pointed at another stored object or moved to another workspace.
  if (str(old_row, "storage_key") != key || str(old_row, "workspace_id") != ws)
    throw forbidden(lock_message(lock_day));
}

void folder_checks(catalog::WriteHookContext&, Action, const json::object* old_row, json::object* row) {
  if (!row) return;
  std::string name = str(row, "name");
  auto b = name.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) throw check("folders", "folders_name_check", "Bitte einen Namen angeben.");
  (*row)["name"] = name.substr(b, name.find_last_not_of(" \t\r\n") - b + 1);
  std::string id = str(row, "id");
  // Catches only a folder whose parent_id equals its own id.
  if (!id.empty() && str(row, "parent_id") == id)
    throw check("folders", "folders_parent_id_check", "Ein Ordner kann nicht in sich selbst liegen.");
  (void)old_row;
}

void rule_checks(catalog::WriteHookContext& h, Action a, const json::object* old_row, json::object* row) {
  if (!row) return;
  if (!known_retention_category(str(row, "kategorie")))
    throw check("aufbewahrung_regeln", "aufbewahrung_regeln_kategorie_check", "Unbekannte Kategorie.");
  if (auto* t = row->if_contains("tage"); t && !t->is_null()) {
    // At least one day: 0 or less stores 1.
    if ((t->is_int64() && t->as_int64() < 1) || (t->is_double() && t->as_double() < 1)) *t = 1;
    // A uint64 value is refused whatever its size; int64 or double values above 36500 are refused
    // too.
    if ((t->is_int64() && t->as_int64() > kMaxRuleDays) || t->is_uint64() || (t->is_double() && t->as_double() > kMaxRuleDays))
      throw check("aufbewahrung_regeln", "aufbewahrung_regeln_tage_check",
                  "Die Frist darf höchstens " + std::to_string(kMaxRuleDays) + " Tage betragen.");
  }
  // Only the job records its runs.
  if (!h.ctx.caller.is_server()) {
    for (const char* k : {"zuletzt_lauf", "zuletzt_geloescht"}) {
      if (a == Action::insert) row->erase(k);
      else if (old_row && old_row->contains(k)) (*row)[k] = old_row->at(k);
    }
  }
}

}  // namespace

// Each table is built in its own block and moved into the registry together with its columns,
// keys, indexes, access policy and write hook.
void register_schema(Registry& reg) {
  {
    catalog::Table t;
    t.name = "folders";
    t.module = "documents";
    // deleted_at is the column file_checks watches to refuse soft-deleting a locked file.
    t.soft_delete = true;
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("parent_id", Type::uuid),
        col("name", Type::text, false),
        col("created_at", Type::timestamp, false, Default::current_time()),
        col("deleted_at", Type::timestamp),
    };
    // Deleting a workspace removes its folders; deleting a parent folder sets its children's
    // parent_id to null.
    t.foreign_keys = {
        {"folders_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade},
        {"folders_parent_id_fkey", "parent_id", "folders", "id", catalog::OnDelete::set_null},
    };
    t.indexes = {{"folders_workspace_id_idx", {"workspace_id"}, ""}};
    t.policy = access::workspace_rows("documents");
    t.hooks = {folder_checks};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "files";
    t.module = "documents";
    t.soft_delete = true;
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("name", Type::text, false),
        col("storage_key", Type::text, false),
        col("mime_type", Type::text),
        col("size_bytes", Type::integer, false, Default::of(0)),
        col("entity_type", Type::text),
        col("entity_id", Type::uuid),
        col("folder_id", Type::uuid),
        col("retain_until", Type::date),
        col("tags", Type::json, false, Default::of(json::array())),
        col("created_at", Type::timestamp, false, Default::current_time()),
        col("deleted_at", Type::timestamp),
    };
    // Files go with their workspace but stay, with folder_id set to null, when their folder is
    // deleted.
    t.foreign_keys = {
        {"files_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade},
        {"files_folder_id_fkey", "folder_id", "folders", "id", catalog::OnDelete::set_null},
    };
    // The storage_key index serves the storage guard's lookup by key.
    t.indexes = {
        {"files_workspace_id_created_at_idx", {"workspace_id", "created_at"}, ""},
        {"files_entity_idx", {"entity_type", "entity_id"}, ""},
        {"files_storage_key_idx", {"storage_key"}, ""},
        {"files_folder_id_idx", {"folder_id"}, ""},
    };
    t.policy = access::workspace_rows("documents");
    t.hooks = {file_checks};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "aufbewahrung_regeln";
    t.module = "documents";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("kategorie", Type::text, false),
        col("tage", Type::integer, false, Default::of(90)),
        col("nur_gelesene", Type::boolean, false, Default::of(false)),
        col("aktiv", Type::boolean, false, Default::of(true)),
        col("zuletzt_lauf", Type::timestamp),
        col("zuletzt_geloescht", Type::integer),
        col("created_at", Type::timestamp, false, Default::current_time()),
    };
    t.foreign_keys = {
        {"aufbewahrung_regeln_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade},
    };
    // One rule per category in each workspace.
    t.uniques = {{"aufbewahrung_regeln_workspace_id_kategorie_key", {"workspace_id", "kategorie"}, ""}};
    // Members read; writes need the area "settings".
    t.policy = access::workspace_rows("");
    t.hooks = {rule_checks};
    reg.table(std::move(t));
  }

  // Version 1 creates all three tables, folders before files, because files.folder_id references
  // folders.
  reg.migration(Migration{"documents", 1, "files, folders, retention rules",
                          [](const catalog::Catalog& cat, const db::Dialect& d) {
                            return std::vector<MigrationStep>{
                                steps::create_table(cat, d, "folders", 1),
                                steps::create_table(cat, d, "files", 1),
                                steps::create_table(cat, d, "aufbewahrung_regeln", 1),
                            };
                          }});

  // The object of a locked file stays, whoever asks storage to remove it.
  reg.storage_remove_guard([](db::Connection& conn, std::string_view bucket,
                              std::string_view key) -> std::optional<std::string> {
    // Objects in other buckets are never held back here.
    if (bucket != "documents") return std::nullopt;
    // Among all rows sharing the key, including soft-deleted ones since deleted_at is not
    // filtered, the latest future retain_until names the date; a date equal to today no longer
    // locks, as in retention_locked.
    auto r = conn.query(
        "SELECT CAST(retain_until AS TEXT) FROM files WHERE storage_key = ? AND retain_until > ? "
        "ORDER BY retain_until DESC LIMIT 1",
        {std::string(key), today()});
    auto until = r.scalar_text();
    // No row still locked: the removal may proceed.
    if (!until) return std::nullopt;
    return lock_message(*until);
  });
}

}  // namespace kt::modules::documents
