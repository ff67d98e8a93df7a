/*
 * Unit tests for permission evaluation and the ready-made row policies. permits is checked against
 * a table of JSON permission objects. A fixed caller with three memberships drives Caller::can,
 * workspaces_with and the SQL text and parameters that workspace_rows, own_rows, instance_rows and
 * server_only produce. The test needs no database.
 */
#include "platform/access/caller.hpp"

#include <gtest/gtest.h>

#include "platform/access/policies.hpp"

namespace kt::access {
namespace {

json::object perms(std::string_view text) { return json::parse(text).as_object(); }

// Each case pairs a permissions object with an area/action and the expected answer. The failure
// message prints the case so that a broken row can be identified.
TEST(Permits, TableOfCases) {
  struct Case {
    const char* permissions;
    const char* area;
    const char* action;
    bool expected;
  } cases[] = {
      {R"({"*":["*"]})", "invoices", "finalize", true},
      {R"({"*":[]})", "settings", "delete", true},  // the "*" key alone is full access
      {R"({"crm":["view"]})", "crm", "view", true},
      {R"({"crm":["view"]})", "crm", "edit", false},
      {R"({"crm":["view"]})", "invoices", "view", false},
      {R"({"crm":["*"]})", "crm", "finalize", true},
      {R"({"invoices":["view","create","edit"]})", "invoices", "finalize", false},
      {R"({"crm":"view"})", "crm", "view", false},  // malformed list grants nothing
      {R"({"crm":[1,"edit"]})", "crm", "edit", true},
      {R"({})", "crm", "view", false},
      {R"({"crm":["view"]})", "", "view", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(permits(perms(c.permissions), c.area, c.action), c.expected)
        << c.permissions << " " << c.area << "/" << c.action;
}

TEST(ActionWord, MapsRestActions) {
  EXPECT_EQ(action_word(catalog::Action::select), "view");
  EXPECT_EQ(action_word(catalog::Action::insert), "create");
  EXPECT_EQ(action_word(catalog::Action::update), "edit");
  EXPECT_EQ(action_word(catalog::Action::del), "delete");
}

// wa may view and edit crm, wb may only view crm and settings, and wc holds the wildcard key.
// Together they cover partial, read-only and full access.
Caller with_memberships() {
  Caller c;
  c.kind = Caller::user;
  c.user_id = "u1";
  auto list = std::make_shared<std::vector<Membership>>();
  list->push_back({"wa", "r1", "member", perms(R"({"crm":["view","edit"]})")});
  list->push_back({"wb", "r2", "guest", perms(R"({"crm":["view"],"settings":["view"]})")});
  list->push_back({"wc", "r3", "owner", perms(R"({"*":["*"]})")});
  c.memberships = list;
  return c;
}

TEST(Caller, CanAndWorkspacesWith) {
  Caller c = with_memberships();
  EXPECT_TRUE(c.can("wa", "crm", "edit"));
  EXPECT_FALSE(c.can("wb", "crm", "edit"));
  EXPECT_FALSE(c.can("wz", "crm", "view"));
  EXPECT_TRUE(c.can("wb", "", "anything"));
  // wc is included because its "*" key grants every area, even though crm is not listed in it.
  EXPECT_EQ(c.workspaces_with("crm", "edit"), (std::vector<std::string>{"wa", "wc"}));
  EXPECT_EQ(c.workspaces_with("", ""), (std::vector<std::string>{"wa", "wb", "wc"}));
  // Only wc qualifies: wb has settings as view only, and wa has no settings entry at all.
  EXPECT_EQ(c.workspaces_with("settings", "edit"), (std::vector<std::string>{"wc"}));

  Caller anon;
  EXPECT_FALSE(anon.can("wa", "crm", "view"));
  EXPECT_TRUE(anon.workspaces_with("", "").empty());
  EXPECT_TRUE(Caller::server_caller().can("wa", "crm", "delete"));
}

TEST(Policies, WorkspaceRowsBindsTheWorkspaceIds) {
  Caller c = with_memberships();
  auto read = workspace_rows("crm")(c, catalog::Action::select, "t");
  // All three memberships may view crm, so the predicate binds all three ids in sorted order,
  // starting with "wa".
  EXPECT_EQ(read.sql, R"(t."workspace_id" IN (?,?,?))");
  ASSERT_EQ(read.params.size(), 3u);
  EXPECT_EQ(std::get<std::string>(read.params[0]), "wa");

  // wa's crm list lacks "delete", so only wc remains for deletes.
  auto del = workspace_rows("crm")(c, catalog::Action::del, "x");
  EXPECT_EQ(del.sql, R"(x."workspace_id" IN (?))");
  EXPECT_EQ(std::get<std::string>(del.params[0]), "wc");

  // Area "": reads for every member, writes need the area "settings".
  auto members_read = workspace_rows("")(c, catalog::Action::select, "t");
  EXPECT_EQ(members_read.params.size(), 3u);
  // With area "" a write asks for settings/update, which only wc grants. The column argument "id"
  // replaces workspace_id in the SQL.
  auto members_write = workspace_rows("", "id")(c, catalog::Action::update, "t");
  EXPECT_EQ(members_write.sql, R"(t."id" IN (?))");

  EXPECT_TRUE(workspace_rows("invoices")(c, catalog::Action::insert, "t").sql == R"(t."workspace_id" IN (?))");
  EXPECT_TRUE(workspace_rows("mail")(Caller{}, catalog::Action::select, "t").denies_all());
  Caller nobody;
  nobody.kind = Caller::user;
  nobody.user_id = "u2";
  // A user whose memberships pointer is null yields no workspace ids, and the empty list turns
  // into a predicate that denies everything.
  EXPECT_TRUE(workspace_rows("crm")(nobody, catalog::Action::select, "t").denies_all());
  EXPECT_EQ(workspace_rows("crm")(Caller::server_caller(), catalog::Action::del, "t").sql, "1=1");
}

TEST(Policies, OwnInstanceAndServerOnly) {
  Caller c = with_memberships();
  auto own = own_rows()(c, catalog::Action::update, "t");
  EXPECT_EQ(own.sql, R"(t."user_id" = ?)");
  EXPECT_EQ(std::get<std::string>(own.params.at(0)), "u1");
  EXPECT_TRUE(own_rows()(Caller{}, catalog::Action::select, "t").denies_all());

  // Any signed-in user may read instance rows. Writing needs the instance_owner flag, which the
  // test sets on the caller directly.
  EXPECT_EQ(instance_rows()(c, catalog::Action::select, "t").sql, "1=1");
  EXPECT_TRUE(instance_rows()(c, catalog::Action::update, "t").denies_all());
  c.instance_owner = true;
  EXPECT_EQ(instance_rows()(c, catalog::Action::update, "t").sql, "1=1");
  EXPECT_TRUE(instance_rows()(Caller{}, catalog::Action::select, "t").denies_all());

  EXPECT_TRUE(server_only()(c, catalog::Action::select, "t").denies_all());
  EXPECT_EQ(server_only()(Caller::server_caller(), catalog::Action::select, "t").sql, "1=1");
}

}  // namespace
}  // namespace kt::access
