// Search providers for the command palette: contacts by name, e-mail and phone; companies by
// name, legal name and VAT id.
#include <algorithm>

#include "modules/contacts/contacts.hpp"

namespace kt::modules::contacts {

namespace {

std::string text(const db::Value& v) {
  auto* s = std::get_if<std::string>(&v);
  return s ? *s : std::string();
}

// The table's select policy is applied with alias "t". A policy that denies everything returns no
// hits without running a query.
std::vector<search::Hit> find_contacts(Context& ctx, const search::Query& q) {
  const catalog::Table* t = ctx.catalog.find("contacts");
  catalog::Predicate allowed = t->policy(ctx.caller, catalog::Action::select, "t");
  if (allowed.denies_all()) return {};
  const auto& d = ctx.tx.dialect();
  // "Anna Muster" matches the whole name as well as its parts.
  const std::string full = "(COALESCE(t.first_name, '') || ' ' || COALESCE(t.last_name, ''))";
  std::string sql =
      "SELECT t.id, t.first_name, t.last_name, t.email, c.name FROM contacts t "
      "LEFT JOIN companies c ON c.id = t.company_id AND c.deleted_at IS NULL "
      "WHERE t.workspace_id = ? AND t.deleted_at IS NULL AND (" + allowed.sql + ") AND (";
  // Parameters must follow the placeholder order: workspace, then the policy's parameters, then
  // one pattern per searched column.
  db::Params params{q.workspace_id};
  params.insert(params.end(), allowed.params.begin(), allowed.params.end());
  const std::string cols[] = {full, "t.email", "t.phone", "t.mobile"};
  for (std::size_t i = 0; i < std::size(cols); ++i) {
    if (i) sql += " OR ";
    // Each of the four columns gets its own dialect case-insensitive match against the same
    // pattern, so the pattern is pushed four times.
    sql += d.ilike(cols[i], "?");
    params.push_back(q.pattern);
  }
  // A limit of zero or below is raised to 1.
  sql += ") ORDER BY t.last_name, t.first_name, t.id LIMIT " + std::to_string(std::max(1, q.limit));

  std::vector<search::Hit> hits;
  for (const auto& row : ctx.tx.query(sql, params).rows) {
    std::string first = text(row[1]), last = text(row[2]), email = text(row[3]), company = text(row[4]);
    std::string title = first.empty() ? last : last.empty() ? first : first + " " + last;
    if (title.empty()) title = email.empty() ? "Ohne Namen" : email;
    std::string subtitle = !company.empty() ? company : (title == email ? std::string() : email);
    hits.push_back(search::Hit{"contact", text(row[0]), std::move(title), std::move(subtitle)});
  }
  return hits;
}

}  // namespace

void register_search(Registry& reg) {
  reg.search_provider(search::Provider{"contact", find_contacts});
  // Companies use the generic table provider: title name, subtitle legal_name, searched over name,
  // legal name and VAT id.
  reg.search_provider(search::table_provider({"company", "companies", "name", "legal_name", {"name", "legal_name", "vat_id"}}));
}

}  // namespace kt::modules::contacts
