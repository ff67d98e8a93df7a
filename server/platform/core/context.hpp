#pragma once
// What a procedure, a REST write or a hook gets to work with: the caller, the open transaction,
// the schema and the change recorder of this transaction.
#include "platform/access/caller.hpp"
#include "platform/catalog/catalog.hpp"
#include "platform/changes/change.hpp"
#include "platform/db/engine.hpp"

namespace kt {

struct Context {
  access::Caller& caller;
  db::Connection& tx;
  const catalog::Catalog& catalog;
  changes::Recorder& changes;
};

}  // namespace kt

namespace kt::catalog {
struct WriteHookContext {
  Context& ctx;
  const Table& table;
};
}  // namespace kt::catalog
