/*
 * Bridges this server's change bus and a PostgreSQL notification channel. The constructor
 * subscribes to the bus and sends every change of each batch with NOTIFY. It also starts a
 * listener that decodes notifications from other servers and publishes them on the bus. While
 * republishing, a thread-local flag makes the bus subscriber skip sending; this holds for
 * subscribers called on the publishing thread. payload and decode are inverses: small changes
 * carry both rows, large ones only keys, and decode reads the new row back by primary key.
 */
#include "platform/db/postgres/change_relay.hpp"

#include <cstdio>

namespace kt::db::postgres {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxPayload = 7000;  // below NOTIFY's 8000 bytes, with room for the envelope

// Set while this thread republishes a remote change, so the bus listener does not send it on.
thread_local bool g_republishing = false;

// Collects the primary-key columns present in row, in catalog order. Missing columns are left out,
// and an unknown table gives {}.
json::object key_of(const catalog::Table* t, const json::object& row) {
  json::object k;
  if (!t) return k;
  for (auto& c : t->primary_key)
    if (auto* v = row.if_contains(c)) k[c] = *v;
  return k;
}

}  // namespace

ChangeRelay::ChangeRelay(PgEngine& engine, changes::Bus& bus, const catalog::Catalog& cat, std::string channel)
    : engine_(engine), bus_(bus), cat_(cat), channel_(std::move(channel)) {
  bus_.subscribe([this](const std::vector<changes::Change>& batch) {
    if (g_republishing) return;
    for (const auto& c : batch) {
      try {
        engine_.notify(channel_, payload(c, cat_));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "changes: cannot notify other servers: %s\n", e.what());
      }
    }
  });
  engine_.listen(channel_, [this](const std::string& text, bool from_self) {
    // Notifications sent by this engine's own connections were already published here.
    if (from_self) return;
    changes::Change c;
    // Undecodable payloads, or payloads for unknown tables, are dropped.
    if (!decode(text, c)) return;
    g_republishing = true;
    try {
      bus_.publish({std::move(c)});
    } catch (...) {
      // The flag is reset on a throw too; otherwise this thread would never send changes again.
      g_republishing = false;
      throw;
    }
    g_republishing = false;
  });
}

std::string ChangeRelay::payload(const changes::Change& c, const catalog::Catalog& cat) {
  const catalog::Table* t = cat.find(c.table);
  json::object o{{"t", c.table}, {"y", c.type}, {"ts", c.commit_timestamp}};
  // For DELETE the key comes from the old row, because the new one is empty.
  o["k"] = key_of(t, c.type == "DELETE" ? c.old_record : c.record);
  o["r"] = c.record;
  o["o"] = c.old_record;
  std::string s = json::serialize(o);
  // The limit is measured on the serialized text. For example, a 9000-byte body exceeds 7000 and
  // falls back to keys.
  if (s.size() <= kMaxPayload) return s;
  o.erase("r");
  o.erase("o");
  // ok keeps the old row's key, which differs from k when an UPDATE changed the primary key.
  o["ok"] = key_of(t, c.old_record);
  return json::serialize(o);
}

bool ChangeRelay::decode(const std::string& text, changes::Change& out) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  auto& o = v.as_object();
  // Missing or non-string members read as an empty string.
  auto str = [&](const char* k) -> std::string {
    auto* x = o.if_contains(k);
    return x && x->is_string() ? std::string(x->as_string()) : std::string();
  };
  out.table = str("t");
  out.type = str("y");
  out.commit_timestamp = str("ts");
  const catalog::Table* t = cat_.find(out.table);
  // Tables unknown to this server's catalog, and any other change type, are rejected.
  if (!t || (out.type != "INSERT" && out.type != "UPDATE" && out.type != "DELETE")) return false;
  if (auto* r = o.if_contains("r"); r && r->is_object()) {
    out.record = r->as_object();
    if (auto* old = o.if_contains("o"); old && old->is_object()) out.old_record = old->as_object();
    return true;
  }
  // Too large to travel: the new row is read back by key; the old one is known by key only.
  auto* k = o.if_contains("k");
  if (!k || !k->is_object()) return false;
  // A deleted or updated row arriving this way has only its key columns in old_record.
  if (auto* ok = o.if_contains("ok"); ok && ok->is_object()) out.old_record = ok->as_object();
  if (out.type == "DELETE") return true;
  auto conn = engine_.acquire();
  const auto& d = conn->dialect();
  std::string where;
  Params params;
  // Each key column must be in k as an integer or a string; anything else rejects the payload,
  // since it cannot be bound.
  for (auto& c : t->primary_key) {
    auto* v = k->as_object().if_contains(c);
    if (!v) return false;
    where += (where.empty() ? "" : " AND ") + d.ident(c) + " = ?";
    if (v->is_int64()) params.emplace_back(v->as_int64());
    else if (v->is_string()) params.emplace_back(std::string(v->as_string()));
    else return false;
  }
  // The read runs outside a transaction, so the row returned is the one committed now, which may
  // already include later updates.
  auto r = conn->query("SELECT " + catalog::row_json_expr(*t, "", d) + " FROM " + d.ident(t->name) + " WHERE " + where,
                       params);
  if (r.empty()) return false;  // gone again already; a later event tells
  auto row = json::parse(*r.scalar_text(), ec);
  if (ec || !row.is_object()) return false;
  out.record = std::move(row.as_object());
  return true;
}

}  // namespace kt::db::postgres
