#pragma once
// The embedded SQLite engine. Callers use db::open_sqlite(); this header exposes the dialect
// for tests and for code that renders SQL without a connection.
#include "platform/db/engine.hpp"

namespace kt::db::sqlite {

class SqliteDialect final : public Dialect {
 public:
  std::string_view name() const override { return "sqlite"; }
  std::string json_object(const std::vector<std::pair<std::string, std::string>>& key_exprs) const override;
  // SQLite 3.40 cannot order inside an aggregate: the caller orders the subquery it
  // aggregates over (json_group_array keeps input order); order_by is ignored here.
  std::string json_array_agg(std::string_view expr, std::string_view order_by) const override;
  std::string json_empty_array() const override { return "json_array()"; }
  std::string json_bool(std::string_view expr) const override;
  std::string json_value(std::string_view expr) const override;
  std::string ilike(std::string_view lhs, std::string_view pattern_param) const override;
  std::string like(std::string_view lhs, std::string_view pattern_param) const override;
  std::string json_contains(std::string_view lhs, std::string_view json_param) const override;
  std::string json_get_text(std::string_view expr, std::string_view key_param) const override;
  std::string json_get(std::string_view expr, std::string_view key_param) const override;
  std::string_view row_locator() const override { return "rowid"; }
  std::string_view for_update() const override { return ""; }
  std::string order_term(std::string_view expr, bool desc, std::optional<bool> nulls_first) const override;
  std::string json_timestamp(std::string_view expr) const override;
  std::string json_decimal(std::string_view expr) const override;
  std::string decimal_order(std::string_view expr) const override;
  std::string column_type(std::string_view pg_type) const override;
  std::string literal(const Value& v) const override;
};

const SqliteDialect& dialect();

}  // namespace kt::db::sqlite
