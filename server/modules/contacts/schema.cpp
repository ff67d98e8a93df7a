// Tables `contacts` and `companies`: columns, record rules and migrations.
#include <string>

#include "modules/contacts/contacts.hpp"
#include "platform/access/policies.hpp"
#include "platform/core/error.hpp"
#include "platform/db/text_match.hpp"

namespace kt::modules::contacts {

using catalog::Action;
using catalog::Column;
using catalog::col;
using catalog::Default;
using catalog::Type;

namespace {


// Strips the six ASCII blank characters from both ends. A string made only of blanks yields an
// empty string, which callers treat as "no value".
std::string trim(std::string_view s) {
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Rejects a row with status 400 and SQLSTATE 23514. The message is shaped like a database check
// violation, so a hook rejection reads the same as a constraint failure.
[[noreturn]] void check_failed(std::string_view table, std::string_view check) {
  throw ApiError(400, "23514",
                 "new row for relation \"" + std::string(table) + "\" violates check constraint \"" + std::string(check) + "\"");
}

// Empty texts become null; with trim_text also surrounding blanks go.
void empty_to_null(json::object& row, std::string_view key, bool trim_text) {
  // Absent keys and non-text values are left as they are.
  auto it = row.find(key);
  if (it == row.end() || !it->value().is_string()) return;
  std::string v(it->value().as_string());
  if (trim_text) v = trim(v);
  // The blank test always trims, even without trim_text. With trim_text false, "  " still becomes
  // null, but " a " is kept unchanged. With trim_text true, " a " is stored as "a".
  if (trim(v).empty()) it->value() = nullptr;
  else if (trim_text) it->value() = v;
}

// An address is an object; blank keys are left out, null is stored as {}.
void clean_address(json::object& row, std::string_view table) {
  auto it = row.find("address");
  if (it == row.end()) return;
  if (it->value().is_null()) {
    it->value() = json::object();
    return;
  }
  if (!it->value().is_object()) check_failed(table, std::string(table) + "_address_check");
  json::object kept;
  for (const auto& kv : it->value().as_object()) {
    if (kv.value().is_null()) continue;
    if (kv.value().is_string()) {
      std::string v = trim(kv.value().as_string());
      if (v.empty()) continue;
      kept[kv.key()] = v;
    } else {
      kept[kv.key()] = kv.value();
    }
  }
  it->value() = std::move(kept);
}

// Returns an empty string for a missing or non-text key. Callers use that empty string as "not
// set".
std::string text_of(const json::object& row, std::string_view key) {
  auto it = row.find(key);
  return it != row.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

// A contact may only point at a company of its own workspace.
void check_company_workspace(catalog::WriteHookContext& h, const json::object& row) {
  std::string company = text_of(row, "company_id");
  if (company.empty()) return;
  // The query runs in the hook's own transaction, so it also sees a company written earlier in
  // that transaction.
  auto r = h.ctx.tx.query("SELECT workspace_id FROM companies WHERE id = ?", {company});
  // An unknown id is left to the foreign key, which names it.
  if (r.empty()) return;
  // An absent workspace_id on either side compares as an empty string.
  if (r.scalar_text().value_or("") != text_of(row, "workspace_id"))
    throw ApiError(409, "23503",
                   "insert or update on table \"contacts\" violates foreign key constraint \"contacts_company_id_fkey\"",
                   std::string("Key (company_id)=(" + company + ") is not present in the workspace's companies."));
}

// Runs only when there is a new row and the action is not a delete. Contact text fields are not
// trimmed: only blank values turn into null.
void contact_rules(catalog::WriteHookContext& h, Action a, const json::object*, json::object* row) {
  if (!row || a == Action::del) return;
  for (auto k : {"email", "phone", "mobile", "position", "notes"}) empty_to_null(*row, k, false);
  clean_address(*row, "contacts");
  // A null custom field is stored as an empty object; anything else that is not an object is
  // rejected.
  if (auto it = row->find("custom"); it != row->end()) {
    if (it->value().is_null()) it->value() = json::object();
    else if (!it->value().is_object()) check_failed("contacts", "contacts_custom_check");
  }
  check_company_workspace(h, *row);
}

// Company text fields, unlike contact fields, are trimmed as well as nulled when blank.
void company_rules(catalog::WriteHookContext&, Action a, const json::object*, json::object* row) {
  if (!row || a == Action::del) return;
  // name_key is recomputed only when the row carries a text name. A write without name leaves the
  // stored key untouched, which keeps it equal to the stored name.
  if (auto it = row->find("name"); it != row->end() && it->value().is_string()) {
    std::string name = trim(it->value().as_string());
    if (name.empty()) check_failed("companies", "companies_name_check");
    it->value() = name;
    (*row)["name_key"] = company_name_key(name);
  }
  for (auto k : {"legal_name", "vat_id", "tax_number", "website", "notes"}) empty_to_null(*row, k, true);
  clean_address(*row, "companies");
  // Tags must be an array made only of text values; null becomes an empty array.
  if (auto it = row->find("tags"); it != row->end()) {
    if (it->value().is_null()) {
      it->value() = json::array();
    } else {
      if (!it->value().is_array()) check_failed("companies", "companies_tags_check");
      for (const auto& v : it->value().as_array())
        if (!v.is_string()) check_failed("companies", "companies_tags_check");
    }
  }
}

}  // namespace

// Both the write rules and the find-or-create lookup must use this function. Otherwise the same
// name could produce two keys and slip past the unique index.
std::string company_name_key(std::string_view name) { return db::fold_case(trim(name)); }

void register_schema(Registry& reg) {
  {
    catalog::Table t;
    t.name = "companies";
    t.module = "contacts";
    // Rows carry deleted_at, and the unique filter "deleted_at IS NULL" lets the name of a trashed
    // company be used again.
    t.soft_delete = true;
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("name", Type::text, false),
        // Lookup key of the find-or-create rule; always derived from `name` by the write rules.
        col("name_key", Type::text, false),
        col("legal_name", Type::text),
        col("vat_id", Type::text),
        col("tax_number", Type::text),
        col("website", Type::text),
        col("address", Type::json, false, Default::of(json::object())),
        col("notes", Type::text),
        col("tags", Type::json, false, Default::of(json::array())),
        col("created_at", Type::timestamp, false, Default::current_time()),
        col("deleted_at", Type::timestamp),
    };
    // Deleting a workspace cascades to its companies.
    t.foreign_keys = {
        {"companies_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade},
    };
    // One live company per name and workspace; the find-or-create looks names up through it.
    t.uniques = {{"companies_workspace_id_name_key_key", {"workspace_id", "name_key"}, "deleted_at IS NULL"}};
    // Row access goes through the workspace policy for the "crm" area.
    t.policy = access::workspace_rows("crm");
    t.hooks = {company_rules};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "contacts";
    t.module = "contacts";
    t.soft_delete = true;
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("first_name", Type::text),
        col("last_name", Type::text),
        col("email", Type::text),
        col("phone", Type::text),
        col("mobile", Type::text),
        col("position", Type::text),
        col("address", Type::json, false, Default::of(json::object())),
        col("notes", Type::text),
        col("company_id", Type::uuid),
        col("custom", Type::json, false, Default::of(json::object())),
        col("source", Type::text),
        col("created_at", Type::timestamp, false, Default::current_time()),
        col("deleted_at", Type::timestamp),
    };
    // Deleting a company sets company_id of its contacts to null rather than removing the
    // contacts.
    t.foreign_keys = {
        {"contacts_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade},
        {"contacts_company_id_fkey", "company_id", "companies", "id", catalog::OnDelete::set_null},
    };
    // The list reads a workspace's contacts newest first; company pages count and list by company.
    t.indexes = {{"contacts_workspace_id_created_at_idx", {"workspace_id", "created_at"}, ""},
                 {"contacts_company_id_idx", {"company_id"}, ""}};
    t.policy = access::workspace_rows("crm");
    t.hooks = {contact_rules};
    reg.table(std::move(t));
  }

  // Companies are created before contacts because contacts has a foreign key to companies.
  reg.migration(Migration{"contacts", 1, "companies and contacts",
                          [](const catalog::Catalog& cat, const db::Dialect& d) {
                            return std::vector<MigrationStep>{
                                steps::create_table(cat, d, "companies", 1),
                                steps::create_table(cat, d, "contacts", 1),
                            };
                          }});
}

}  // namespace kt::modules::contacts
