// The daily walk of every workspace's audit chain; each result becomes a chain_checks row.
#include "modules/finance/finance.hpp"
#include "platform/data/rows.hpp"
#include "platform/http/log.hpp"
#include "platform/jobs/scheduler.hpp"

namespace kt::modules::finance {

// Collects the workspaces whose finance_state has last_seq > 0, then walks each chain and inserts
// one chain_checks row per workspace in the caller's transaction. A broken chain also logs a
// warning, and broken_document_id is written only when the report names one.
void record_chain_checks(Context& ctx) {
  auto server = access::Caller::server_caller();
  // The same transaction, catalog and change recorder are used, but under the server caller, so
  // the inserts are made as the server and not as whoever ctx belongs to.
  Context sctx{server, ctx.tx, ctx.catalog, ctx.changes};
  const auto& checks = *ctx.catalog.find("chain_checks");
  std::vector<std::string> workspaces;
  for (auto& row : ctx.tx.query("SELECT workspace_id FROM finance_state WHERE last_seq > 0").rows)
    if (auto id = std::get_if<std::string>(&row[0])) workspaces.push_back(*id);
  for (const auto& ws : workspaces) {
    auto report = check_chain(sctx, ws);
    json::object row{{"workspace_id", ws}, {"ok", report.ok}, {"documents", report.checked}, {"message", report.message}};
    if (!report.broken_document_id.empty()) row["broken_document_id"] = report.broken_document_id;
    if (!report.ok) log::warn("audit chain of workspace " + ws + " is broken: " + report.message);
    data::insert(sctx, checks, {row});
  }
}

void register_jobs(Registry& reg) {
  Job j;
  j.name = "finance-chain-check";
  // 2 · 60 + 30 = 150 minutes after midnight UTC, that is 02:30.
  j.daily_minute_utc = 2 * 60 + 30;
  j.fn = [](JobContext& jc) {
    jc.transaction(true, [](Context& ctx) {
      record_chain_checks(ctx);
      return json::value(nullptr);
    });
  };
  reg.job(std::move(j));
}

}  // namespace kt::modules::finance
