/*
 * Tests create_workspace and darf_bereich_anlegen with three accounts, where only kBoss acts as
 * instance owner. The tests cover the created row and owner membership, the order of the change
 * events, who can read the new workspace, the default kind, refusal of bad input, and a duplicate
 * slug that fails with 409. They also check that creating requires being instance owner or admin
 * of some workspace, that anonymous callers are refused, and that all four procedures are
 * registered for signed-in users only.
 */
#include <gtest/gtest.h>

#include "modules/workspace/test_fixture.hpp"
#include "modules/workspace/workspace.hpp"

namespace kt::modules::workspace {
namespace {

const std::string kBoss = "30000000-0000-4000-8000-000000000001";  // instance owner
const std::string kAnna = "30000000-0000-4000-8000-000000000002";
const std::string kBen = "30000000-0000-4000-8000-000000000003";

class CreateWorkspace : public ::testing::Test {
 protected:
  CreateWorkspace() {
    db.account(kBoss, "boss@example.de", "Chefin");
    db.account(kAnna, "anna@example.de");
    db.account(kBen, "ben@example.de");
  }
  // The instance_owner flag is passed to as_user; only kBoss's calls set it.
  json::value create(const std::string& user, json::object args, bool instance_owner = false) {
    return db.as_user(user, [&](Context& ctx) { return create_workspace(ctx, args); }, instance_owner);
  }
  WorkspaceDb db;
};

TEST_F(CreateWorkspace, CreatesWorkspaceWithOwnerMembership) {
  // The name's surrounding spaces are trimmed, while the slug is already valid as given.
  auto ws = create(kBoss, {{"p_name", "  Webdesign "}, {"p_slug", "webdesign-a1b2"}, {"p_kind", "agency"}}, true);
  ASSERT_TRUE(ws.is_object());
  EXPECT_EQ(ws.at("name").as_string(), "Webdesign");
  EXPECT_EQ(ws.at("slug").as_string(), "webdesign-a1b2");
  EXPECT_EQ(ws.at("kind").as_string(), "agency");
  // modules is never passed by the procedure, so it comes from a default on the workspaces table.
  EXPECT_EQ(ws.at("modules"), json::value(json::object()));
  EXPECT_EQ(ws.at("created_by").as_string(), kBoss);
  std::string id(ws.at("id").as_string());
  EXPECT_EQ(db.count("SELECT count(*) FROM workspace_members WHERE workspace_id = ? AND user_id = ? AND role_id = ?",
                     {id, kBoss, std::string(access::kOwnerRoleId)}),
            1);
  // The workspace first, then the membership, one event each in the same transaction (other
  // modules may add rows of their own for a new workspace).
  std::vector<std::string> own;
  // Other modules may add events of their own for a new workspace, so only these two tables are
  // kept before comparing the order.
  for (const auto& e : db.changes.pending())
    if (e.table == "workspaces" || e.table == "workspace_members") own.push_back(e.table);
  EXPECT_EQ(own, (std::vector<std::string>{"workspaces", "workspace_members"}));
  // The creator reads it; nobody else does.
  auto mine = db.as_user(kBoss, [&](Context& ctx) {
    return data::select(ctx, db.table("workspaces"), catalog::Predicate::allow());
  });
  ASSERT_EQ(mine.size(), 1u);
  auto theirs = db.as_user(kAnna, [&](Context& ctx) {
    return data::select(ctx, db.table("workspaces"), catalog::Predicate::allow());
  });
  EXPECT_TRUE(theirs.empty());
}

TEST_F(CreateWorkspace, KindDefaultsToBlank) {
  auto ws = create(kBoss, {{"p_name", "Laden"}, {"p_slug", "laden-0000"}}, true);
  EXPECT_EQ(ws.at("kind").as_string(), "blank");
}

TEST_F(CreateWorkspace, RefusesBadInput) {
  struct Case {
    json::object args;
    int status;
    const char* code;
  } cases[] = {
      {{{"p_name", ""}, {"p_slug", "a"}}, 400, "22023"},
      {{{"p_name", "   "}, {"p_slug", "a"}}, 400, "22023"},
      {{{"p_slug", "a"}}, 400, "22023"},
      {{{"p_name", 5}, {"p_slug", "a"}}, 400, "22023"},
      {{{"p_name", "X"}, {"p_slug", "a"}, {"p_kind", "shop"}}, 400, "22023"},
      {{{"p_name", "X"}, {"p_slug", ""}}, 400, "22023"},
      {{{"p_name", "X"}, {"p_slug", "Mit Leerzeichen"}}, 400, "22023"},
  };
  // Every case must fail with 400 and code 22023. The count below then shows that none of them
  // left a workspace behind.
  for (const auto& c : cases) {
    auto e = error_of([&] { create(kBoss, c.args, true); });
    EXPECT_EQ(e.status, c.status) << json::serialize(c.args);
    EXPECT_EQ(e.code, c.code) << json::serialize(c.args);
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM workspaces"), 0);
}

TEST_F(CreateWorkspace, DuplicateSlugNamesTheConstraintAndLeavesNothingBehind) {
  create(kBoss, {{"p_name", "Eins"}, {"p_slug", "gleich"}}, true);
  auto e = error_of([&] { create(kBoss, {{"p_name", "Zwei"}, {"p_slug", "gleich"}}, true); });
  EXPECT_EQ(e.code, "23505");
  EXPECT_EQ(e.status, 409);
  // The error text names the unique constraint, and the counts that follow show the failed create
  // added no workspace or membership.
  EXPECT_NE(std::string(e.what()).find("workspaces_slug_key"), std::string::npos);
  EXPECT_EQ(db.count("SELECT count(*) FROM workspaces"), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM workspace_members"), 1);
}

TEST_F(CreateWorkspace, WhoMayCreate) {
  // Anna has no workspace: refused; once she is admin somewhere she may.
  auto e = error_of([&] { create(kAnna, {{"p_name", "A"}, {"p_slug", "a"}}); });
  EXPECT_EQ(e.status, 403);
  EXPECT_EQ(e.code, "42501");
  EXPECT_FALSE(db.as_user(kAnna, [&](Context& ctx) { return darf_bereich_anlegen(ctx, {}); }).as_bool());
  EXPECT_TRUE(db.as_user(kBoss, [&](Context& ctx) { return darf_bereich_anlegen(ctx, {}); }, true).as_bool());

  auto ws = create(kBoss, {{"p_name", "Firma"}, {"p_slug", "firma"}}, true);
  std::string id(ws.at("id").as_string());
  // Anna becomes an admin and Ben a plain member. Afterwards Anna may create a workspace and Ben
  // may not.
  db.add_member(id, kAnna, access::kAdminRoleId);
  db.add_member(id, kBen, access::kMemberRoleId);
  EXPECT_TRUE(db.as_user(kAnna, [&](Context& ctx) { return darf_bereich_anlegen(ctx, {}); }).as_bool());
  EXPECT_EQ(create(kAnna, {{"p_name", "Annas"}, {"p_slug", "annas"}}).at("name").as_string(), "Annas");
  EXPECT_FALSE(db.as_user(kBen, [&](Context& ctx) { return darf_bereich_anlegen(ctx, {}); }).as_bool());

  // The first pass asks darf_bereich_anlegen, the second calls create_workspace. Both must refuse
  // anonymous callers with 401 and code 42501.
  for (int which = 0; which < 2; ++which) {
    auto anon = error_of([&] {
      db.as(WorkspaceDb::anonymous(), [&](Context& ctx) {
        return which == 0 ? darf_bereich_anlegen(ctx, {}) : create_workspace(ctx, {{"p_name", "X"}, {"p_slug", "x"}});
      });
    });
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.code, "42501");
  }
}

TEST_F(CreateWorkspace, ProceduresAreRegistered) {
  for (const char* name : {"create_workspace", "darf_bereich_anlegen", "set_ui_pref", "melde_geraet"}) {
    const Procedure* p = db.reg.find_procedure(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_FALSE(p->allow_anonymous) << name;
  }
  EXPECT_FALSE(db.reg.find_procedure("darf_bereich_anlegen")->write);
}

}  // namespace
}  // namespace kt::modules::workspace
