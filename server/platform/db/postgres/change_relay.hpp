#pragma once
// Change events between servers sharing one PostgreSQL database: every change published on this
// server's bus is also sent with NOTIFY; changes other servers send are published on this bus.
// A change is published once per server: our own notifications are recognised and skipped, and
// changes received from others are not sent on again.
#include <memory>
#include <string>

#include "platform/catalog/catalog.hpp"
#include "platform/changes/change.hpp"
#include "platform/db/postgres/postgres_engine.hpp"

namespace kt::db::postgres {

class ChangeRelay {
 public:
  // Subscribes to `bus` and starts listening on `channel`. The catalog is used to re-read a row
  // whose event was too large for one notification.
  ChangeRelay(PgEngine& engine, changes::Bus& bus, const catalog::Catalog& cat, std::string channel = "kt_changes");

  // The notification text for one change: table, type, key and rows when they fit (NOTIFY
  // carries at most 8000 bytes), otherwise table, type and key only.
  static std::string payload(const changes::Change& c, const catalog::Catalog& cat);
  // Back into a change; rows missing from the payload are re-read by key (deleted rows keep
  // only their key). Returns false for a payload that is not ours.
  bool decode(const std::string& payload, changes::Change& out);

 private:
  PgEngine& engine_;
  changes::Bus& bus_;
  const catalog::Catalog& cat_;
  std::string channel_;
};

}  // namespace kt::db::postgres
