/*
 * Tests the notifications policy and checks hook against a WorkspaceDb fixture with two accounts,
 * each an active member of a different one of two workspaces. Rows are written with db.add, which
 * stores even a row kAnna's policy would hide, such as one in workspace b. Reads and updates run
 * through data calls as one user, so the table policy and the hook decide what each user sees and
 * may change.
 */
#include <gtest/gtest.h>

#include "modules/workspace/test_fixture.hpp"
#include "platform/access/memberships.hpp"
#include "platform/data/rows.hpp"

namespace kt::modules::notifications {
namespace {

using kt::testing::id_is;
using workspace::error_of;
using workspace::WorkspaceDb;

const std::string kAnna = "70000000-0000-4000-8000-000000000001";
const std::string kBen = "70000000-0000-4000-8000-000000000002";

class Notifications : public ::testing::Test {
 protected:
  // kAnna joins only a and kBen only b; the visibility test depends on that split.
  Notifications() {
    db.account(kAnna, "anna@x.de");
    db.account(kBen, "ben@x.de");
    a = db.add_workspace("A");
    b = db.add_workspace("B");
    db.add_member(a, kAnna, access::kMemberRoleId);
    db.add_member(b, kBen, access::kMemberRoleId);
  }
  // Returns the new row's id; an empty ws leaves workspace_id null, which makes the row personal.
  std::string row(const std::string& user, const std::string& title, const std::string& ws = "") {
    json::object r{{"user_id", user}, {"title", title}};
    if (!ws.empty()) r["workspace_id"] = ws;
    return std::string(db.add("notifications", r).at("id").as_string());
  }
  // Selects with an allow-all predicate so only the table policy filters; titles are sorted so the
  // comparisons don't depend on row order.
  std::vector<std::string> titles(const std::string& user) {
    auto rows = db.as_user(user, [&](Context& ctx) {
      return data::select(ctx, db.table("notifications"), catalog::Predicate::allow());
    });
    std::vector<std::string> out;
    for (auto& r : rows) out.emplace_back(r.at("title").as_string());
    std::sort(out.begin(), out.end());
    return out;
  }
  WorkspaceDb db;
  std::string a, b;
};

TEST_F(Notifications, UsersSeeOwnRowsOfTheirWorkspacesOnly) {
  row(kAnna, "persönlich");
  row(kAnna, "aus A", a);
  row(kAnna, "aus B", b);  // Anna is no member of B
  row(kBen, "für Ben");
  // kAnna gets her personal row and the one from a, but not the row in b although its user_id is
  // hers.
  EXPECT_EQ(titles(kAnna), (std::vector<std::string>{"aus A", "persönlich"}));
  EXPECT_EQ(titles(kBen), (std::vector<std::string>{"für Ben"}));
}

TEST_F(Notifications, UsersOnlyMarkReadAndNeverTouchOthersRows) {
  auto mine = row(kAnna, "Rechnung überfällig");
  auto bens = row(kBen, "für Ben");
  auto read = db.as_user(kAnna, [&](Context& ctx) {
    return data::update(ctx, db.table("notifications"), id_is(mine), {{"read_at", catalog::now_timestamp()}});
  });
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read[0].at("read_at").is_null());
  // Changing title is refused by the checks hook, so the whole update throws instead of returning
  // rows.
  auto rewrite = error_of([&] {
    db.as_user(kAnna, [&](Context& ctx) {
      return data::update(ctx, db.table("notifications"), id_is(mine), {{"title", "anders"}});
    });
  });
  EXPECT_EQ(rewrite.code, "42501");
  // kBen's row lies outside kAnna's predicate, so the update matches nothing and returns empty
  // instead of throwing.
  auto other = db.as_user(kAnna, [&](Context& ctx) {
    return data::update(ctx, db.table("notifications"), id_is(bens), {{"read_at", catalog::now_timestamp()}});
  });
  EXPECT_TRUE(other.empty());
  // Only kAnna's first update took effect.
  EXPECT_EQ(db.count("SELECT count(*) FROM notifications WHERE read_at IS NOT NULL"), 1);
}

TEST_F(Notifications, PriorityIsOneOfFour) {
  // Without a priority the column default applies.
  EXPECT_EQ(db.add("notifications", {{"user_id", kAnna}, {"title", "x"}}).at("priority").as_string(), "normal");
  for (const char* p : {"low", "normal", "high", "critical"})
    EXPECT_EQ(db.add("notifications", {{"user_id", kAnna}, {"title", "x"}, {"priority", p}}).at("priority").as_string(), p);
  // A value outside the four is rejected by the hook with code 23514.
  auto bad = error_of([&] { db.add("notifications", {{"user_id", kAnna}, {"title", "x"}, {"priority", "dringend"}}); });
  EXPECT_EQ(bad.code, "23514");
}

}  // namespace
}  // namespace kt::modules::notifications
