#pragma once
// The workspace trash ("Papierkorb"). Each module with soft deletion (`deleted_at`) registers one
// provider per entity type it owns, in its own folder:
//
//   reg.trash_provider(trash::table_provider({"contact", "contacts", "full_name", "email"}));
//
// `papierkorb` lists what all providers return, `papierkorb_wiederherstellen` restores through the
// provider of the type, and the daily purge job removes for good what has been in the trash longer
// than the workspace allows (setting `papierkorb_tage`, default 30 days).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/context.hpp"

namespace kt::trash {

struct Entry {
  std::string entity_type;  // "file", "folder", "contact", …
  std::string entity_id;
  std::string title;
  std::string subtitle;     // may be empty
  std::string deleted_at;   // timestamp as the REST interface renders it
};

// What a purge removed. `objects` are keys in the storage bucket "documents" whose rows are gone;
// the job removes them once the transaction has committed.
struct Purged {
  std::int64_t rows = 0;
  std::vector<std::string> objects;
};

struct Provider {
  std::string entity_type;
  std::string table;  // the table the page restores in (documentation and the live key)
  // Soft-deleted records of the workspace that the caller may read.
  std::function<std::vector<Entry>(Context&, const std::string& workspace_id)> list;
  // Sets deleted_at back to null as the caller (policies and write hooks apply). False when the
  // caller may not or the record is not in the trash of that workspace.
  std::function<bool(Context&, const std::string& workspace_id, const std::string& id)> restore;
  // Removes for good the records of the workspace deleted before `cutoff` (a timestamp). Runs as
  // the server inside the job's transaction; rules that keep a record (hooks) must be honoured by
  // leaving it out, never by throwing.
  std::function<Purged(Context&, const std::string& workspace_id, const std::string& cutoff)> purge;
};

// A provider over one table with `workspace_id`, `id` and `deleted_at`. Title and subtitle come
// from columns (names from code, never from requests); `subtitle_format` may turn the subtitle
// column's text into what users read (for example a size in bytes into "1.5 KB").
struct TableTrash {
  std::string entity_type;
  std::string table;
  std::string title_column;
  std::string subtitle_column;  // may be empty
  std::function<std::string(const std::string&)> subtitle_format;
  // Extra condition (alias "t", portable SQL without parameters) a row must meet to be purged.
  std::string purge_only_where;
  // Column holding a storage key in the bucket "documents" whose object goes with the row.
  std::string object_column;
};
Provider table_provider(TableTrash spec);

// Newest deletion first, then by type and id, so that the list is stable.
void sort_entries(std::vector<Entry>& entries);

}  // namespace kt::trash

namespace kt::retention {

// One active auto-deletion rule (table `aufbewahrung_regeln`) as a category handler sees it.
struct Rule {
  std::string workspace_id;
  int tage = 1;
  bool nur_gelesene = false;
  std::string cutoff;  // timestamp: entries older than this go
};

// The module that owns a category's data registers its handler (Registry::retention_category):
// mail → "mail_papierkorb", "mail_spam"; AI → "ki_nutzung"; notifications → "benachrichtigungen".
// Rules of a category without handler are left alone and shown as not available.
struct Category {
  std::string kategorie;
  // How many entries the rule would remove now (as the caller, for the preview).
  std::function<std::int64_t(Context&, const Rule&)> count;
  // Removes them as the server inside the job's transaction; returns how many went.
  std::function<std::int64_t(Context&, const Rule&)> apply;
};

}  // namespace kt::retention
