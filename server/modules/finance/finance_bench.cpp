// recalc_document on a 200-item draft and finalize_document throughput on SQLite (the real
// schema, hooks, change events and commits), each beside a reference measured in the same run:
// the pure totals of the same 200 lines, and a one-row update committed the same way.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>

#include "modules/finance/domain/totals.hpp"
#include "modules/finance/finance.hpp"
#include "modules/modules.hpp"
#include "platform/access/schema.hpp"
#include "platform/access/testing.hpp"

namespace {

using namespace kt;
namespace json = boost::json;
namespace fin = kt::modules::finance;

// World holds the state every benchmark shares: a test database with the access schema and all
// modules, one seeded workspace, the 200-item draft and its item ids, and 2500 three-item drafts
// for finalize_throughput.
struct World {
  kt::testing::TestDb db{[](Registry& r) {
    access::register_schema(r);
    modules::register_all(r);
  }};
  std::string ws;
  std::string big;                 // draft with 200 items
  std::vector<std::string> items;  // its item ids
  std::vector<std::string> drafts;  // ready to finalise
  // next is the index of the next unused draft; the atomic increment gives each thread of the
  // eight-thread run its own draft without a lock.
  std::atomic<std::size_t> next{0};

  // server runs fn in its own transaction as the server caller with a fresh change recorder and
  // returns fn's result, so every benchmark iteration built on it pays one commit.
  template <class Fn>
  auto server(Fn&& fn) {
    return db::with_transaction(*db.engine, true, [&](db::Connection& c) {
      auto caller = access::Caller::server_caller();
      changes::Recorder rec;
      Context ctx{caller, c, db.reg.catalog, rec};
      return fn(ctx);
    });
  }

  // Tax rates and the company profile are written before any draft exists. The big draft is
  // recalculated once here, so the timed recalc runs start from current totals.
  World() {
    ws = db.add_workspace("Bench");
    server([&](Context& ctx) {
      fin::seed_workspace(ctx, ws);
      json::object company{{"name", "Bench GmbH"}, {"street", "Weg 1"}, {"zip", "10115"}, {"city", "Berlin"},
                           {"tax_number", "12/345/67890"}};
      data::update(ctx, *ctx.catalog.find("workspaces"), kt::testing::id_is(ws), json::object{{"company", company}});
      return 0;
    });
    json::object recipient{{"company", "Kunde AG"},
                           {"address", json::object{{"street", "Ring 5"}, {"zip", "80331"}, {"city", "München"}}}};
    big = draft(recipient, 200);
    server([&](Context& ctx) {
      for (auto& r : data::select(ctx, *ctx.catalog.find("document_items"), {"t.document_id = ?", {big}}))
        items.push_back(std::string(r.at("id").as_string()));
      fin::recalc_document(ctx, json::object{{"p_document_id", big}});
      return 0;
    });
    // There are more drafts than the finalize runs are meant to use; if they run out, the
    // benchmark stops with an error rather than finalising a document a second time.
    for (int i = 0; i < 2500; ++i) drafts.push_back(draft(recipient, 3));
  }

  // Inserts a document with only workspace and recipient, then all n items in one insert. Item i
  // gets quantity 2 when i is divisible by 3 and 1.5 otherwise, a price of 1000 + 37·i cents, and
  // 10 % discount on every fifth item. Categories cycle through standard, reduced and
  // reverse_charge. For example, i = 5 gives quantity 1.5, 1185 cents, 10 % and reverse_charge.
  std::string draft(const json::object& recipient, int n) {
    return server([&](Context& ctx) {
      auto doc = data::insert(ctx, *ctx.catalog.find("documents_fin"),
                              {json::object{{"workspace_id", ws}, {"recipient", recipient}}})
                     .at(0);
      std::string id(doc.at("id").as_string());
      std::vector<json::object> rows;
      const char* cats[] = {"standard", "reduced", "reverse_charge"};
      for (int i = 0; i < n; ++i)
        rows.push_back(json::object{{"document_id", id},
                                    {"description", "Posten " + std::to_string(i)},
                                    {"quantity", i % 3 ? "1.5" : "2"},
                                    {"unit_price_net_cents", 1000 + 37 * i},
                                    {"discount_percent", i % 5 ? "0" : "10"},
                                    {"tax_category", cats[i % 3]}});
      data::insert(ctx, *ctx.catalog.find("document_items"), std::move(rows));
      return id;
    });
  }
};

// The function-local static builds the expensive World once, on first use, and the language makes
// that first use thread-safe; the pure reference never calls it.
World& world() {
  static World w;
  return w;
}

// Reference: the pure computation of the same 200 lines, without the database.
void totals_200_lines_pure(benchmark::State& state) {
  // The lines use the same formulas as World::draft, so this reference computes exactly the 200
  // lines the database benchmarks recalculate.
  std::vector<fin::domain::Line> lines;
  const char* cats[] = {"standard", "reduced", "reverse_charge"};
  for (int i = 0; i < 200; ++i)
    lines.push_back({i % 3 ? "1.5" : "2", 1000 + 37 * i, i % 5 ? "0" : "10", cats[i % 3]});
  std::vector<fin::domain::Rate> rates = {{"standard", "19", "2021-01-01", "", "", ""},
                                          {"reduced", "7", "2021-01-01", "", "", ""},
                                          {"reverse_charge", "0", "1968-01-01", "", "", ""}};
  for (auto _ : state) benchmark::DoNotOptimize(fin::domain::compute(lines, rates, "2026-05-01"));
}

// Reference: one item update committed alone.
void one_row_update_committed(benchmark::State& state) {
  World& w = world();
  // The counter makes each description different, so each update really changes the row.
  std::int64_t price = 1;
  for (auto _ : state)
    w.server([&](Context& ctx) {
      return data::update(ctx, *ctx.catalog.find("document_items"), kt::testing::id_is(w.items[7]),
                          json::object{{"description", "Posten " + std::to_string(price++)}})
          .size();
    });
}

// The editor's round trip after an item change: the item's price changes, recalc_document runs.
void recalc_200_items_after_one_change(benchmark::State& state) {
  World& w = world();
  // The pre-increment gives a new price on every iteration, so recalc_document always sees one
  // changed line.
  std::int64_t price = 1000;
  for (auto _ : state)
    w.server([&](Context& ctx) {
      data::update(ctx, *ctx.catalog.find("document_items"), kt::testing::id_is(w.items[0]),
                   json::object{{"unit_price_net_cents", ++price}});
      return fin::recalc_document(ctx, json::object{{"p_document_id", w.big}});
    });
}

// Every line changes (a new delivery date moves all rates): 200 item writes.
void recalc_200_items_all_lines_change(benchmark::State& state) {
  World& w = world();
  // flip alternates the discount between 1 and 0, so each iteration rewrites all 200 items;
  // Iterations(20) caps this heavier case.
  int flip = 0;
  for (auto _ : state)
    w.server([&](Context& ctx) {
      const auto& items = *ctx.catalog.find("document_items");
      data::update(ctx, items, {"t.document_id = ?", {w.big}},
                   json::object{{"discount_percent", (++flip % 2) ? "1" : "0"}});
      return fin::recalc_document(ctx, json::object{{"p_document_id", w.big}});
    });
}

// Finalising drafts of three items from several threads at once (numbers, snapshots, chain).
void finalize_throughput(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::size_t i = w.next++;
    if (i >= w.drafts.size()) {
      state.SkipWithError("out of drafts");
      break;
    }
    // Each index is used once, so no draft is finalised twice across threads or across the two
    // registered runs.
    w.server([&](Context& ctx) { return fin::finalize_document(ctx, json::object{{"p_document_id", w.drafts[i]}}); });
  }
  // Reporting items makes the benchmark print finalisations per second next to the time.
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(totals_200_lines_pure)->Unit(benchmark::kMicrosecond);
// UseRealTime measures wall time, which includes database I/O and, in the threaded run, waiting on
// the other threads, instead of the main thread's CPU time.
BENCHMARK(one_row_update_committed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(recalc_200_items_after_one_change)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(recalc_200_items_all_lines_change)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(finalize_throughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(250)->Threads(1);
BENCHMARK(finalize_throughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(250)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
