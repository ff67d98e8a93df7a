// Contacts and companies in the workspace trash. Restoring a company leaves its former contacts
// detached; restoring one whose name a live company now carries fails on the unique name index.
#include "modules/contacts/contacts.hpp"
#include "platform/data/rows.hpp"

namespace kt::modules::contacts {

namespace {

std::string text(const json::object& row, std::string_view key) {
  auto it = row.find(key);
  return it != row.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

// Contacts have no single name column: the entry shows the display name.
std::vector<trash::Entry> trashed_contacts(Context& ctx, const std::string& ws) {
  auto rows = data::select(ctx, *ctx.catalog.find("contacts"),
                           {"t.\"workspace_id\" = ? AND t.\"deleted_at\" IS NOT NULL", {ws}});
  std::vector<trash::Entry> out;
  for (const auto& row : rows) {
    std::string first = text(row, "first_name"), last = text(row, "last_name"), email = text(row, "email");
    std::string name = first.empty() ? last : last.empty() ? first : first + " " + last;
    std::string title = name.empty() ? (email.empty() ? "Ohne Namen" : email) : name;
    out.push_back(trash::Entry{"contact", text(row, "id"), title, title == email ? std::string() : email,
                               text(row, "deleted_at")});
  }
  return out;
}

}  // namespace

void register_trash(Registry& reg) {
  trash::Provider contacts = trash::table_provider({"contact", "contacts", "last_name", "email", {}, {}, {}});
  contacts.list = trashed_contacts;
  reg.trash_provider(std::move(contacts));
  reg.trash_provider(trash::table_provider({"company", "companies", "name", "legal_name", {}, {}, {}}));
}

}  // namespace kt::modules::contacts
