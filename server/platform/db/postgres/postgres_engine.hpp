#pragma once
// The PostgreSQL engine. Callers use db::open_postgres(); this header exposes the dialect, the
// placeholder rewriting and the cross-server messaging for tests and for the wiring code.
//
// Storage model (chosen so that answers are identical to SQLite's): uuid, date and timestamp
// columns are text in their canonical forms (timestamps UTC with six fraction digits, so text
// order is time order); integers int8, booleans bool, decimals numeric (exact, scale kept as
// written), json jsonb.
#include <functional>
#include <string>
#include <string_view>

#include "platform/db/engine.hpp"

namespace kt::db::postgres {

class PgDialect final : public Dialect {
 public:
  std::string_view name() const override { return "postgres"; }
  std::string json_object(const std::vector<std::pair<std::string, std::string>>& key_exprs) const override;
  std::string json_array_agg(std::string_view expr, std::string_view order_by) const override;
  std::string json_empty_array() const override { return "'[]'::json"; }
  std::string json_bool(std::string_view expr) const override;
  std::string json_value(std::string_view expr) const override;
  std::string ilike(std::string_view lhs, std::string_view pattern_param) const override;
  std::string like(std::string_view lhs, std::string_view pattern_param) const override;
  std::string json_contains(std::string_view lhs, std::string_view json_param) const override;
  std::string json_get_text(std::string_view expr, std::string_view key_param) const override;
  std::string json_get(std::string_view expr, std::string_view key_param) const override;
  std::string_view for_update() const override { return " FOR UPDATE"; }
  std::string order_term(std::string_view expr, bool desc, std::optional<bool> nulls_first) const override;
  std::string json_timestamp(std::string_view expr) const override;
  std::string json_decimal(std::string_view expr) const override;
  std::string decimal_order(std::string_view expr) const override;
  std::string column_type(std::string_view pg_type) const override;
};

const PgDialect& dialect();

// Rewrites "?" placeholders to $1, $2, … outside string literals, quoted identifiers, dollar
// quotes and comments. `count` receives the number of placeholders.
std::string number_placeholders(std::string_view sql, int& count);

// CREATE OR REPLACE FUNCTION kt_fold(text): the same Unicode case folding as the SQLite
// engine's matching (ä/Ä, ẞ/ß → "ss"), independent of the database's locale.
std::string fold_function_sql();

// The PostgreSQL engine adds messaging between servers sharing one database.
class PgEngine : public Engine {
 public:
  // Sends NOTIFY channel, payload (at once, outside any transaction).
  virtual void notify(const std::string& channel, const std::string& payload) = 0;
  // Starts (once) a listener thread on its own connection that LISTENs on `channel` and calls
  // fn(payload, from_self) for every message; reconnects after a lost connection.
  virtual void listen(const std::string& channel, std::function<void(const std::string&, bool from_self)> fn) = 0;
  // Holds a session-level advisory lock on a dedicated connection while it returns true; the
  // lock is lost with the connection (and taken again by the next call that succeeds).
  virtual bool hold_advisory_lock(std::int64_t key) = 0;
};

}  // namespace kt::db::postgres
