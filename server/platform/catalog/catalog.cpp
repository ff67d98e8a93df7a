/*
 * Implements the catalog's lookups. It registers tables, finds columns and foreign keys by linear
 * scan, and finds tables through a name map that points into heap-owned Table objects. It also
 * finds embedding relations in both FK directions. It builds an error hook that fills in the
 * missing constraint name of a foreign key violation when the schema allows only one candidate.
 */
#include "platform/catalog/catalog.hpp"

#include <stdexcept>

namespace kt::catalog {

std::string_view type_name(Type t) {
  switch (t) {
    case Type::uuid: return "uuid";
    case Type::text: return "text";
    case Type::integer: return "int8";
    case Type::decimal: return "numeric";
    case Type::boolean: return "bool";
    case Type::date: return "date";
    case Type::timestamp: return "timestamptz";
    case Type::json: return "jsonb";
  }
  return "text";
}

const Column* Table::column(std::string_view n) const {
  for (auto& c : columns)
    if (c.name == n) return &c;
  return nullptr;
}

const ForeignKey* Table::fk_for(std::string_view col) const {
  for (auto& fk : foreign_keys)
    if (fk.column == col) return &fk;
  return nullptr;
}

Table& Catalog::add(Table t) {
  // Names are unique. A second table with the same name throws before anything is stored, so the
  // map and the vector stay in step.
  if (by_name_.count(t.name)) throw std::logic_error("table registered twice: " + t.name);
  // The table is kept behind a unique_ptr so that the Table* in by_name_ and the returned
  // reference stay valid when tables_ grows.
  auto p = std::make_unique<Table>(std::move(t));
  Table& ref = *p;
  by_name_.emplace(ref.name, &ref);
  tables_.push_back(std::move(p));
  return ref;
}

const Table* Catalog::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

Table* Catalog::find_mut(std::string_view name) {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::vector<Relation> Catalog::relations(const Table& from, std::string_view to, std::string_view hint) const {
  std::vector<Relation> out;
  const Table* target = find(to);
  if (!target) return out;
  // An empty hint accepts every FK. Otherwise the hint may be the constraint name or the FK
  // column. For example, "owner_id" and "contacts_owner_id_fkey" both select the same key.
  auto hinted = [&](const ForeignKey& fk) { return hint.empty() || hint == fk.name || hint == fk.column; };
  for (auto& fk : from.foreign_keys)
    if (fk.ref_table == target->name && hinted(fk))
      out.push_back({Relation::many_to_one, target, &fk, fk.column, fk.ref_column});
  // For a table whose FK points at itself, this loop also matches the FK found by the first loop,
  // so it appears once as many_to_one and once as one_to_many.
  for (auto& fk : target->foreign_keys)
    if (fk.ref_table == from.name && hinted(fk))
      out.push_back({Relation::one_to_many, target, &fk, fk.ref_column, fk.column});
  return out;
}

}  // namespace kt::catalog

namespace kt::catalog {

std::function<void(db::DbError&)> constraint_namer(const Catalog& cat) {
  struct Fk {
    std::string name, table, ref_table;
    bool blocks_delete;
  };
  // Copies only names and the restrict flag, so the returned hook does not depend on the Catalog
  // outliving it.
  std::vector<Fk> fks;
  for (auto& t : cat.tables())
    for (auto& fk : t->foreign_keys)
      fks.push_back({fk.name, t->name, fk.ref_table, fk.on_delete == OnDelete::restrict});
  return [fks = std::move(fks)](db::DbError& e) {
    // Acts only on FK violations (23503) where the engine gave a table but no constraint name.
    if (e.code != "23503" || !e.constraint.empty() || e.table.empty()) return;
    // The engine's message prefix tells a blocked delete from a failed insert or update.
    bool del = std::string_view(e.what()).rfind("update or delete", 0) == 0;
    const Fk* only = nullptr;
    int n = 0;
    for (auto& fk : fks) {
      // For a delete, the candidates are restrict FKs that point at the table. Cascade and
      // set-null keys never block a delete. For an insert, the candidates are the FKs declared on
      // the table. For example, deals has one FK, so it is named, while contacts has two, so it is
      // left unnamed.
      if (del ? (fk.ref_table == e.table && fk.blocks_delete) : fk.table == e.table) {
        only = &fk;
        ++n;
      }
    }
    if (n != 1) return;
    std::string msg = del ? "update or delete on table \"" + e.table + "\" violates foreign key constraint \"" +
                                only->name + "\" on table \"" + only->table + "\""
                          : "insert or update on table \"" + e.table + "\" violates foreign key constraint \"" +
                                only->name + "\"";
    // The replacement keeps status, code and details, and gets the rebuilt message and the
    // constraint name. Table and hint are copied afterwards.
    db::DbError named(e.status, e.code, msg, only->name, e.details);
    named.table = e.table;
    named.hint = e.hint;
    e = named;
  };
}

}  // namespace kt::catalog
