/*
 * Exercises the finance rules end to end against a workspace test database. It covers the tax rate
 * picked by delivery date, the freeze on finalised documents even for server writes, the audit
 * chain check after raw SQL edits, and numbering of workspace-defined kinds. The fixture creates
 * an owner and a clerk, seeds the workspace and sets a company profile. draft() inserts a one-item
 * draft as the clerk, and call() runs a procedure as a chosen user with p_document_id.
 */
#include <gtest/gtest.h>

#include "modules/finance/finance.hpp"
#include "modules/modules.hpp"
#include "platform/access/memberships.hpp"
#include "platform/access/schema.hpp"
#include "platform/access/testing.hpp"
#include "modules/workspace/test_fixture.hpp"

namespace kt::modules::finance {
namespace {

using workspace::error_of;

// Fixed account ids, so each test can act as owner or clerk by id.
const std::string kOwner = "40000000-0000-4000-8000-000000000001";
const std::string kClerk = "40000000-0000-4000-8000-000000000002";

using Db = workspace::WorkspaceDb;

class Documents : public ::testing::Test {
 protected:
  Documents() {
    db.account(kOwner, "inhaber@werkstatt.test");
    db.account(kClerk, "buero@werkstatt.test");
    ws = db.add_workspace("Werkstatt");
    db.add_member(ws, kOwner, access::kOwnerRoleId);  // seeds the rates
    db.add_member(ws, kClerk, access::kMemberRoleId);
    json::object company{{"name", "Werkstatt GmbH"}, {"street", "Weg 1"}, {"zip", "10115"}, {"city", "Berlin"},
                         {"vat_id", "DE123456789"}};
    // Written with server rights, so the profile update does not depend on either member's row
    // policy.
    db.as_server([&](Context& ctx) {
      return data::update(ctx, db.table("workspaces"), kt::testing::id_is(ws), json::object{{"company", company}});
    });
  }
  // Inserts the document and its single item as the clerk in one call. The item takes the default
  // quantity 1, so `price` is also the net total.
  std::string draft(const std::string& kind = "invoice", std::int64_t price = 10000, const char* delivery = nullptr) {
    json::object doc{{"workspace_id", ws},
                     {"doc_type", kind},
                     {"recipient", json::object{{"company", "Kunde AG"},
                                                {"address", json::object{{"street", "Ring 5"}, {"zip", "80331"}, {"city", "München"}}}}}};
    if (delivery) doc["delivery_date"] = delivery;
    return db.as_user(kClerk, [&](Context& ctx) {
      auto d = data::insert(ctx, db.table("documents_fin"), {doc}).at(0);
      std::string id(d.at("id").as_string());
      data::insert(ctx, db.table("document_items"),
                   {json::object{{"document_id", id}, {"description", "Arbeit"}, {"unit_price_net_cents", price}}});
      return id;
    });
  }
  // Every finance procedure here takes only the document id, so one helper covers finalize and
  // recalc.
  json::object call(const std::string& user, json::value (*fn)(Context&, const json::object&), const std::string& id) {
    return db.as_user(user, [&](Context& ctx) { return fn(ctx, json::object{{"p_document_id", id}}).as_object(); });
  }
  Db db;
  std::string ws;
};

TEST_F(Documents, RecalcUsesTheRateOfTheDeliveryDate) {
  // 10000 net cents with delivery in the 16 % window of the seeded rates gives 1600 tax cents.
  auto id = draft("invoice", 10000, "2020-08-15");
  auto v = call(kClerk, recalc_document, id);
  EXPECT_EQ(v.at("total_tax_cents").as_int64(), 1600);
  EXPECT_EQ(v.at("tax_groups").as_array().at(0).at("rate").as_string(), "16");
  db.as_user(kClerk, [&](Context& ctx) {
    // Clearing the delivery date leaves the rate to be chosen another way. The next expectation is
    // the open-ended 19 % row: 10000 × 19 % = 1900.
    return data::update(ctx, db.table("documents_fin"), kt::testing::id_is(id), json::object{{"delivery_date", nullptr}});
  });
  EXPECT_EQ(call(kClerk, recalc_document, id).at("total_tax_cents").as_int64(), 1900);
}

TEST_F(Documents, FinalisedRowsResistServerCodeToo) {
  auto id = draft();
  // The clerk holds only the member role and is refused with 403; the owner's finalize then
  // succeeds.
  EXPECT_EQ(error_of([&] { call(kClerk, finalize_document, id); }).status, 403);
  auto f = call(kOwner, finalize_document, id);
  ASSERT_EQ(f.at("status").as_string(), "finalized");
  // Even with server rights, only the columns of later steps move.
  auto e = error_of([&] {
    db.as_server([&](Context& ctx) {
      // A server-rights update of a content column still hits the frozen check in document_rules.
      return data::update(ctx, db.table("documents_fin"), kt::testing::id_is(id), json::object{{"intro", "neu"}});
    });
  });
  EXPECT_EQ(e.code, "P0001");
  e = error_of([&] {
    // Deleting items is refused by the item hook, because the parent is no longer a draft.
    db.as_server([&](Context& ctx) { return data::remove(ctx, db.table("document_items"), {"t.document_id = ?", {id}}); });
  });
  EXPECT_EQ(e.code, "P0001");
  db.as_server([&](Context& ctx) {
    // dunning_level is one of the columns a finalised row may still change. The chain check after
    // it must still pass.
    return data::update(ctx, db.table("documents_fin"), kt::testing::id_is(id), json::object{{"dunning_level", 2}});
  });
  auto report = db.as_server([&](Context& ctx) { return check_chain(ctx, ws); });
  EXPECT_TRUE(report.ok) << report.message;
}

TEST_F(Documents, ChainNamesTheFirstRowChangedBehindTheServersBack) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Prices 1000, 2000 and 3000 cents, each finalised in turn, so the chain holds three links.
    ids.push_back(draft("invoice", 1000 * (i + 1)));
    call(kOwner, finalize_document, ids.back());
  }
  {
    // A raw connection bypasses the table hooks, which is how a change made outside the server is
    // simulated.
    auto conn = db.engine->acquire();
    conn->query("UPDATE document_items SET unit_price_net_cents = 1 WHERE document_id = ?", {ids[1]});
  }
  auto report = db.as_server([&](Context& ctx) { return check_chain(ctx, ws); });
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.broken_document_id, ids[1]);
  // Only the first document verified before the tampered second one counts.
  EXPECT_EQ(report.checked, 1);
  {
    auto conn = db.engine->acquire();
    // Removes the last link and restores the second price to its original 2000. The rows now agree
    // again, but the chain ends early, and the message must say so.
    conn->query("DELETE FROM document_items WHERE document_id = ?", {ids[2]});
    conn->query("DELETE FROM documents_fin WHERE id = ?", {ids[2]});
    conn->query("UPDATE document_items SET unit_price_net_cents = 2000 WHERE document_id = ?", {ids[1]});
  }
  report = db.as_server([&](Context& ctx) { return check_chain(ctx, ws); });
  EXPECT_FALSE(report.ok);
  EXPECT_NE(report.message.find("Ende der Kette"), std::string::npos) << report.message;
  // The daily job records what it found.
  db.as_server([&](Context& ctx) {
    record_chain_checks(ctx);
    return 0;
  });
  // The failed check is stored as one row with ok false for this workspace.
  EXPECT_EQ(db.count("SELECT count(*) FROM chain_checks WHERE workspace_id = ? AND ok = ?", {ws, false}), 1);
}

TEST_F(Documents, WorkspaceKindsCountInTheirOwnRangeAndCollisionsAreRefused) {
  // Both custom kinds share one pattern, so their printed numbers would collide.
  db.as_user(kOwner, [&](Context& ctx) {
    return data::insert(ctx, db.table("document_types"),
                        {json::object{{"workspace_id", ws}, {"key", "aufmass"}, {"label", "Aufmaß"}, {"number_pattern", "AM-{YY}-{NNN}"}},
                         json::object{{"workspace_id", ws}, {"key", "regie"}, {"label", "Regiebericht"}, {"number_pattern", "AM-{YY}-{NNN}"}}});
  });
  auto a = call(kOwner, finalize_document, draft("aufmass"));
  // "AM-" plus two year digits plus "-" is six characters, so the counter starts at index 6 and
  // the first number ends in "001".
  EXPECT_EQ(std::string(a.at("number").as_string()).substr(0, 3), "AM-");
  EXPECT_EQ(std::string(a.at("number").as_string()).substr(6), "001");
  // A second kind printing the same pattern would repeat the number: refused, the draft stays a draft.
  auto second = draft("regie");
  // 23505 comes from the unique workspace/number constraint on documents_fin.
  EXPECT_EQ(error_of([&] { call(kOwner, finalize_document, second); }).code, "23505");
  EXPECT_EQ(db.count("SELECT count(*) FROM documents_fin WHERE id = ? AND status = 'draft'", {second}), 1);
  EXPECT_EQ(error_of([&] {
              db.as_user(kOwner, [&](Context& ctx) {
                // A custom kind may not reuse a built-in key; type_rules answers with 23505.
                return data::insert(ctx, db.table("document_types"),
                                    {json::object{{"workspace_id", ws}, {"key", "invoice"}, {"label", "Invoice"}}});
              });
            }).code,
            "23505");
  // An unknown kind is refused on insert by require_kind with 23514.
  EXPECT_EQ(error_of([&] { draft("unbekannt"); }).code, "23514");
}

}  // namespace
}  // namespace kt::modules::finance
