#pragma once
// Search across a workspace's records (the command palette). Each module registers one provider
// per entity type it owns; the `search` procedure asks all of them.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"

namespace kt::search {

struct Hit {
  std::string entity_type;  // "contact", "company", "invoice", …
  std::string entity_id;
  std::string title;
  std::string subtitle;
};

struct Query {
  std::string workspace_id;
  std::string text;     // what the user typed, trimmed
  std::string pattern;  // ILIKE pattern "%text%" with the user's % _ \ escaped; bind it, never splice it
  int limit = 20;       // hits per provider
};

struct Provider {
  std::string entity_type;
  // Runs inside the procedure's transaction as the caller; must return only rows the caller may see.
  std::function<std::vector<Hit>(Context&, const Query&)> fn;
};

// "%" + text with \ % _ escaped + "%": the text matches literally, anywhere.
std::string contains_pattern(std::string_view text);

// A provider over one workspace table: rows of the workspace that match `match_columns`
// case-insensitively, filtered by the table's own read policy (and deleted_at when the table has
// soft deletion), ordered by the title. Column names come from code, never from requests.
struct TableSearch {
  std::string entity_type;
  std::string table;
  std::string title_column;
  std::string subtitle_column;              // may be empty
  std::vector<std::string> match_columns;   // empty = the title column
  std::string workspace_column = "workspace_id";
  std::string id_column = "id";
};
Provider table_provider(TableSearch spec);

}  // namespace kt::search
