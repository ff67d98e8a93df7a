// resolve_company, company_impact and delete_company: what must happen in one transaction.
#include "modules/contacts/contacts.hpp"
#include "modules/workspace/procedures/args.hpp"
#include "platform/access/memberships.hpp"
#include "platform/data/rows.hpp"

namespace kt::modules::contacts {

namespace args = workspace::args;
using catalog::Action;
using catalog::Predicate;

namespace {

// Tables whose rows a company deletion detaches, with the key of their count in the answer.
// Tables of modules not in this build are skipped.
constexpr std::pair<const char*, const char*> kDetached[] = {
    {"contacts", "contacts"}, {"orders", "orders"}, {"mail_threads", "threads"}};

std::string required_id(const json::object& a, std::string_view name) {
  std::string id = args::trim(args::text(a, name).value_or(""));
  if (id.empty()) throw ApiError(400, "22023", "Parameter " + std::string(name) + " fehlt.");
  if (!catalog::valid_uuid(id)) throw ApiError(400, "22P02", "invalid input syntax for type uuid: \"" + id + "\"");
  return id;
}

const catalog::Table& table(Context& ctx, std::string_view name) {
  const catalog::Table* t = ctx.catalog.find(name);
  if (!t) throw std::logic_error("unknown table " + std::string(name));
  return *t;
}

// Rows of `t` the caller may perform `a` on that satisfy `where` (alias "t"), counted.
std::int64_t count_allowed(Context& ctx, const catalog::Table& t, Action a, const Predicate& where) {
  Predicate pol = t.policy(ctx.caller, a, "t");
  if (pol.denies_all()) return 0;
  db::Params params = where.params;
  params.insert(params.end(), pol.params.begin(), pol.params.end());
  auto r = ctx.tx.query("SELECT count(*) FROM " + ctx.tx.dialect().ident(t.name) + " t WHERE (" + where.sql + ") AND (" +
                            pol.sql + ")",
                        params);
  return r.scalar_int().value_or(0);
}

// The live company the caller may read; otherwise 404.
json::object live_company(Context& ctx, const std::string& id) {
  auto rows = data::select(ctx, table(ctx, "companies"), Predicate{"t.id = ? AND t.deleted_at IS NULL", {id}});
  if (rows.empty()) throw ApiError(404, "P0002", "Diese Firma gibt es nicht (mehr).");
  return rows[0];
}

Predicate live_refs(const std::string& company_id) {
  return Predicate{"t.company_id = ? AND t.deleted_at IS NULL", {company_id}};
}

json::object impact(Context& ctx, const std::string& company_id) {
  json::object out;
  for (auto [name, key] : kDetached) {
    const catalog::Table* t = ctx.catalog.find(name);
    out[key] = t && t->column("company_id") && t->policy
                   ? count_allowed(ctx, *t, Action::select, t->soft_delete ? live_refs(company_id)
                                                                           : Predicate{"t.company_id = ?", {company_id}})
                   : 0;
  }
  return out;
}

}  // namespace

json::value resolve_company(Context& ctx, const json::object& a) {
  args::require_user(ctx);
  std::string ws = required_id(a, "p_workspace_id");
  std::string name = args::trim(args::text(a, "p_name").value_or(""));
  if (name.empty()) return nullptr;
  if (name.size() > 500) throw ApiError(400, "22023", "Der Firmenname ist zu lang.");
  access::ensure_memberships(ctx.tx, ctx.caller);
  if (!ctx.caller.membership(ws)) throw ApiError(403, "42501", "Kein Zugriff auf diesen Bereich.");

  // Compared as a whole, case-folded: the name is a key here, never a pattern. Write transactions
  // run one at a time, so a name looked up and not found cannot be inserted by anyone else before
  // our insert; the unique index on (workspace_id, name_key) backs that up.
  const auto& companies = table(ctx, "companies");
  auto found = data::select(ctx, companies,
                            Predicate{"t.workspace_id = ? AND t.name_key = ? AND t.deleted_at IS NULL",
                                      {ws, company_name_key(name)}});
  if (!found.empty()) return found[0].at("id");
  auto rows = data::insert(ctx, companies, {json::object{{"workspace_id", ws}, {"name", name}}});
  return rows.at(0).at("id");
}

json::value company_impact(Context& ctx, const json::object& a) {
  args::require_user(ctx);
  std::string id = required_id(a, "p_id");
  live_company(ctx, id);
  return impact(ctx, id);
}

json::value delete_company(Context& ctx, const json::object& a) {
  args::require_user(ctx);
  std::string id = required_id(a, "p_id");
  live_company(ctx, id);
  const auto& companies = table(ctx, "companies");
  if (count_allowed(ctx, companies, Action::del, Predicate{"t.id = ?", {id}}) == 0)
    throw ApiError(403, "42501", "Keine Berechtigung, diese Firma zu löschen.");

  // The answer counts the live rows the confirmation named; trashed contacts are detached too, so
  // that restoring one later does not bring back a link to a deleted company.
  json::object detached = impact(ctx, id);
  for (auto [name, key] : kDetached) {
    const catalog::Table* t = ctx.catalog.find(name);
    if (!t || !t->column("company_id") || !t->policy) continue;
    Predicate all{"t.company_id = ?", {id}};
    std::int64_t visible = count_allowed(ctx, *t, Action::select, all);
    auto changed = data::update(ctx, *t, all, json::object{{"company_id", nullptr}});
    // Rows the caller sees but may not edit would stay attached: refuse instead of half-deleting.
    if (static_cast<std::int64_t>(changed.size()) != visible)
      throw ApiError(403, "42501", "Keine Berechtigung, alle verknüpften Einträge von dieser Firma zu lösen.");
    (void)key;
  }
  data::update(ctx, companies, Predicate{"t.id = ?", {id}}, json::object{{"deleted_at", catalog::now_timestamp()}});
  return detached;
}

void register_procedures(Registry& reg) {
  reg.procedure({"resolve_company", resolve_company, /*write=*/true, /*allow_anonymous=*/false});
  reg.procedure({"company_impact", company_impact, /*write=*/false, /*allow_anonymous=*/false});
  reg.procedure({"delete_company", delete_company, /*write=*/true, /*allow_anonymous=*/false});
}

}  // namespace kt::modules::contacts
