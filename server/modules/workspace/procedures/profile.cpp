// set_ui_pref and melde_geraet: the caller's own preferences and device heartbeat.
#include "modules/workspace/procedures/args.hpp"
#include "modules/workspace/workspace.hpp"
#include "platform/access/policies.hpp"
#include "platform/data/rows.hpp"

namespace kt::modules::workspace {

// Merges p_patch into the stored ui_prefs one level deep and returns the result. Each top-level
// key replaces the stored value, and a nested object is replaced whole rather than merged. For
// example, stored {"a":1,"b":{"x":true}} with patch {"a":2,"c":null} gives
// {"a":2,"b":{"x":true},"c":null}.
json::value set_ui_pref(Context& ctx, const json::object& a) {
  args::require_user(ctx);
  auto it = a.find("p_patch");
  if (it == a.end() || !it->value().is_object()) throw ApiError(400, "22023", "p_patch muss ein Objekt sein.");
  const json::object& patch = it->value().as_object();

  // Runs first so that a caller without a profile row gets one. Without it the select below finds
  // nothing and the update changes no row.
  ensure_profile(ctx);
  const auto& profiles = *ctx.catalog.find("profiles");
  catalog::Predicate me{access::qualified("t", "id") + " = ?", {ctx.caller.user_id}};
  auto rows = data::select(ctx, profiles, me);
  json::object prefs;
  // With no row, or with a ui_prefs that is not an object, the merge starts from an empty object.
  if (!rows.empty())
    if (auto p = rows[0].find("ui_prefs"); p != rows[0].end() && p->value().is_object()) prefs = p->value().as_object();
  // Null is a value like any other: the page decides what it means.
  for (const auto& kv : patch) prefs[kv.key()] = kv.value();
  // The whole merged object is written back in the request's transaction, so keys not in the patch
  // survive.
  data::update(ctx, profiles, me, json::object{{"ui_prefs", prefs}});
  return prefs;
}

json::value melde_geraet(Context& ctx, const json::object& a) {
  args::require_user(ctx);
  std::string key = args::trim(args::text(a, "p_device_key").value_or(""));
  // The key is trimmed first. Size counts bytes, so an empty key or one of 201 bytes or more is
  // refused.
  if (key.empty() || key.size() > 200) throw ApiError(400, "22023", "p_device_key fehlt oder ist zu lang.");
  auto label = args::text(a, "p_label");
  if (label && label->size() > 200) {
    // Cut on a character boundary so the stored text stays valid UTF-8.
    std::size_t n = 200;
    while (n > 0 && (static_cast<unsigned char>((*label)[n]) & 0xC0) == 0x80) --n;
    label->resize(n);
  }

  json::object row{{"user_id", ctx.caller.user_id},
                   {"device_key", key},
                   {"last_seen_at", catalog::now_timestamp()}};
  // The label column is always sent, as null when p_label is absent.
  row["label"] = label ? json::value(*label) : json::value(nullptr);
  data::InsertOptions opts;
  // device_presence is keyed on (user_id, device_key), so a repeated heartbeat from the same
  // device hits the existing row instead of adding one.
  opts.conflict = data::Conflict::merge;
  data::insert(ctx, *ctx.catalog.find("device_presence"), {row}, opts);
  return nullptr;
}

void register_procedures(Registry& reg) {
  // The two flags are write and allow_anonymous: all four procedures need a signed-in user, and
  // only darf_bereich_anlegen is registered as read-only.
  reg.procedure({"create_workspace", create_workspace, true, false});
  reg.procedure({"darf_bereich_anlegen", darf_bereich_anlegen, false, false});
  reg.procedure({"set_ui_pref", set_ui_pref, true, false});
  reg.procedure({"melde_geraet", melde_geraet, true, false});
}

}  // namespace kt::modules::workspace
