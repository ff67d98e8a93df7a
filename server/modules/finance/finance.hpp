#pragma once
// Finance module: commercial documents (drafts, items, totals), tax rates, payments, number
// ranges, finalising with the audit chain, and cancellation.
#include <boost/json.hpp>
#include <string>

#include "modules/finance/domain/chain.hpp"
#include "platform/core/registry.hpp"

namespace kt::modules::finance {

namespace json = boost::json;

void register_module(Registry& reg);
void register_schema(Registry& reg);
void register_procedures(Registry& reg);
void register_jobs(Registry& reg);

// Procedures (rpc names equal the function names).
json::value recalc_document(Context& ctx, const json::object& args);
json::value check_invoice_ready(Context& ctx, const json::object& args);
json::value finalize_document(Context& ctx, const json::object& args);
json::value cancel_document(Context& ctx, const json::object& args);

// Seeds a workspace's tax rates once (the German rates with their history).
void seed_workspace(Context& ctx, const std::string& workspace_id);

// Walks a workspace's audit chain as stored now.
domain::ChainReport check_chain(Context& ctx, const std::string& workspace_id);
// check_chain for every workspace that has finalised documents; one chain_checks row each.
void record_chain_checks(Context& ctx);

// Server code that may write what only the finance procedures write (number, status, hash …)
// holds one of these for the duration of the write.
class TrustedWrite {
 public:
  TrustedWrite();
  ~TrustedWrite();
  TrustedWrite(const TrustedWrite&) = delete;
  TrustedWrite& operator=(const TrustedWrite&) = delete;
  static bool active();
};

}  // namespace kt::modules::finance
