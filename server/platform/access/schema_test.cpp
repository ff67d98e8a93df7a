/*
 * Checks the workspace tenant rules against a real migrated database: row visibility across
 * workspaces, role-based write rights, protection of owner memberships and built-in roles, value
 * checks on workspaces, and who may create workspaces. Each test uses the Tenants fixture, which
 * registers the access schema plus a small notes table and seeds two workspaces with members of
 * every built-in role. Every action runs through TestDb::as, so each call is its own write
 * transaction with a fresh caller. Refusals show up either as an ApiError with a status and code,
 * or as an empty result when the policy hides the row from the write.
 */
#include "platform/access/schema.hpp"

#include <gtest/gtest.h>

#include "platform/access/policies.hpp"
#include "platform/access/testing.hpp"

namespace kt::access {
namespace {

using kt::testing::id_is;
using kt::testing::TestDb;

const std::string kOwnerA = "10000000-0000-4000-8000-00000000000a";
const std::string kOwnerB = "10000000-0000-4000-8000-00000000000b";
const std::string kAdminA = "10000000-0000-4000-8000-0000000000ad";
const std::string kMemberA = "10000000-0000-4000-8000-0000000000ee";
const std::string kGuestA = "10000000-0000-4000-8000-0000000000ff";

// Builds a minimal tenant table: a generated uuid id, a required workspace_id with a cascading
// foreign key to workspaces, and an optional body. The "crm" argument names the permission area
// the policy checks, so the crm cases in RolePermissionsFromTheDatabase also decide who may write
// notes.
void notes_table(Registry& reg) {
  catalog::Table t;
  t.name = "notes";
  t.module = "test";
  catalog::Column id{"id", catalog::Type::uuid, false, catalog::Default::gen_uuid()};
  catalog::Column ws{"workspace_id", catalog::Type::uuid, false, {}};
  catalog::Column body{"body", catalog::Type::text, true, {}};
  t.columns = {id, ws, body};
  t.foreign_keys = {{"notes_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade}};
  t.policy = workspace_rows("crm");
  reg.table(std::move(t));
  // Version 1 of module "test" creates the table, so TestDb's migration loop builds notes after
  // the schema's own tables are registered.
  reg.migration({"test", 1, "notes", [](const catalog::Catalog& cat, const db::Dialect& d) {
                   return std::vector<MigrationStep>{steps::create_table(cat, d, "notes", 1)};
                 }});
}

// Workspace A holds an owner, an admin, a member and a guest; workspace B holds only its owner.
// Each workspace gets one note, and the ids needed by later tests are kept in the fields below.
class Tenants : public ::testing::Test {
 protected:
  // The setup lambda runs before the database is opened and migrated, so register_schema and
  // notes_table must only register tables and migrations here.
  Tenants() : db([](Registry& r) {
    register_schema(r);
    notes_table(r);
  }) {
    wa = db.add_workspace("A");
    wb = db.add_workspace("B");
    owner_a_membership = db.add_member(wa, kOwnerA, kOwnerRoleId);
    db.add_member(wb, kOwnerB, kOwnerRoleId);
    db.add_member(wa, kAdminA, kAdminRoleId);
    member_membership = db.add_member(wa, kMemberA, kMemberRoleId);
    db.add_member(wa, kGuestA, kGuestRoleId);
    // Only A's note id is kept; B's note exists so that a leak across workspaces would show up as
    // an extra row.
    note_a = std::string(db.add("notes", {{"workspace_id", wa}, {"body", "a"}}).at("id").as_string());
    db.add("notes", {{"workspace_id", wb}, {"body", "b"}});
  }

  // The allow() predicate adds no filter of its own, so the rows returned are exactly what the
  // table policy lets this user read.
  std::vector<json::object> select_as(const std::string& user, std::string_view table) {
    return db.as(TestDb::user(user), [&](Context& ctx) { return data::select(ctx, db.table(table), catalog::Predicate::allow()); });
  }

  TestDb db;
  std::string wa, wb, owner_a_membership, member_membership, note_a;
};

TEST_F(Tenants, MemberOfOneWorkspaceNeverSeesAnother) {
  // The workspaces table is tenant-keyed by its own id, while the other two tables carry
  // workspace_id, which is why the checked column changes per table.
  for (const char* table : {"notes", "workspaces", "workspace_members"}) {
    auto col = std::string(table) == "workspaces" ? "id" : "workspace_id";
    for (const auto& user : {kOwnerA, kMemberA, kGuestA}) {
      auto rows = select_as(user, table);
      // This guards against passing vacuously: a policy that hid everything would also satisfy the
      // per-row checks below.
      ASSERT_FALSE(rows.empty()) << table;
      for (const auto& r : rows) EXPECT_EQ(r.at(col).as_string(), wa) << table << " as " << user;
    }
    // B's owner gets no non-empty assertion; only rows from other workspaces are ruled out here.
    for (const auto& r : select_as(kOwnerB, table)) EXPECT_EQ(r.at(col).as_string(), wb) << table;
  }
  // A stranger and the anonymous caller see nothing at all.
  EXPECT_TRUE(select_as("10000000-0000-4000-8000-000000000999", "notes").empty());
  // The anonymous caller is checked on workspaces, while the stranger above is checked on notes.
  auto anon = db.as(TestDb::anonymous(), [&](Context& ctx) {
    return data::select(ctx, db.table("workspaces"), catalog::Predicate::allow());
  });
  EXPECT_TRUE(anon.empty());
}

TEST_F(Tenants, GuestReadsButCannotWrite) {
  EXPECT_EQ(select_as(kGuestA, "notes").size(), 1u);
  // An insert the policy refuses throws 403, whereas an update or delete the guest cannot reach
  // returns an empty result instead of throwing.
  try {
    db.as(TestDb::user(kGuestA), [&](Context& ctx) {
      return data::insert(ctx, db.table("notes"), {json::object{{"workspace_id", wa}, {"body", "x"}}});
    });
    FAIL() << "guest insert accepted";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.code, "42501");
  }
  auto updated = db.as(TestDb::user(kGuestA), [&](Context& ctx) {
    return data::update(ctx, db.table("notes"), id_is(note_a), json::object{{"body", "changed"}});
  });
  EXPECT_TRUE(updated.empty());
  auto removed = db.as(TestDb::user(kGuestA), [&](Context& ctx) {
    return data::remove(ctx, db.table("notes"), id_is(note_a));
  });
  EXPECT_TRUE(removed.empty());
  // The row count proves the empty update and delete results really left the stored body
  // unchanged, rather than only hiding it from the guest.
  EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE id = ? AND body = 'a'", {note_a}), 1);

  // The member may edit the same row.
  auto ok = db.as(TestDb::user(kMemberA), [&](Context& ctx) {
    return data::update(ctx, db.table("notes"), id_is(note_a), json::object{{"body", "changed"}});
  });
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].at("body").as_string(), "changed");
}

// An anonymous write fails with 401 rather than the 403 a signed-in guest gets, but both carry the
// same code.
TEST_F(Tenants, AnonymousWriteIsUnauthorized) {
  try {
    db.as(TestDb::anonymous(), [&](Context& ctx) {
      return data::insert(ctx, db.table("notes"), {json::object{{"workspace_id", wa}}});
    });
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.code, "42501");
  }
}

// Each case is checked twice: in workspace A, where the user holds the role, and in workspace B,
// where none of these users is a member, so every answer there must be false.
TEST_F(Tenants, RolePermissionsFromTheDatabase) {
  struct Case {
    std::string user;
    const char* area;
    const char* action;
    bool expected;
  } cases[] = {
      {kMemberA, "invoices", "create", true},  {kMemberA, "invoices", "finalize", false},
      {kMemberA, "crm", "delete", true},       {kMemberA, "settings", "edit", false},
      {kAdminA, "invoices", "finalize", true}, {kAdminA, "settings", "edit", true},
      {kGuestA, "invoices", "view", true},     {kGuestA, "crm", "create", false},
      {kOwnerA, "automations", "delete", true},
  };
  for (const auto& c : cases) {
    bool got = db.as(TestDb::user(c.user), [&](Context& ctx) {
      // TestDb::as resets the caller's cached memberships, so they must be loaded inside the
      // transaction before can() is asked.
      load_memberships(ctx.tx, ctx.caller);
      return ctx.caller.can(wa, c.area, c.action);
    });
    EXPECT_EQ(got, c.expected) << c.user << " " << c.area << "/" << c.action;
    bool elsewhere = db.as(TestDb::user(c.user), [&](Context& ctx) {
      load_memberships(ctx.tx, ctx.caller);
      return ctx.caller.can(wb, c.area, c.action);
    });
    EXPECT_FALSE(elsewhere);
  }
}

// op 0 tries to demote the owner membership to guest and op 1 tries to delete it. Both the admin
// and the owner must be refused with 403, and the message must mention "owner".
TEST_F(Tenants, OwnerMembershipCannotBeChangedOrRemoved) {
  for (const auto& user : {kAdminA, kOwnerA}) {
    for (int op = 0; op < 2; ++op) {
      try {
        db.as(TestDb::user(user), [&](Context& ctx) {
          if (op == 0)
            data::update(ctx, db.table("workspace_members"), id_is(owner_a_membership),
                         json::object{{"role_id", std::string(kGuestRoleId)}});
          else
            data::remove(ctx, db.table("workspace_members"), id_is(owner_a_membership));
        });
        FAIL() << "owner membership changed by " << user << " op " << op;
      } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 403);
        EXPECT_EQ(e.code, "42501");
        EXPECT_NE(std::string(e.what()).find("owner"), std::string::npos);
      }
    }
  }
  // After all four refusals, the membership still exists with the owner role.
  EXPECT_EQ(db.count("SELECT count(*) FROM workspace_members WHERE id = ? AND role_id = ?",
                     {owner_a_membership, std::string(kOwnerRoleId)}),
            1);
}

// Three outcomes for one change: an admin gets an exception, a member without settings rights gets
// an empty result, and only the owner's update goes through.
TEST_F(Tenants, OnlyTheOwnerAssignsTheOwnerRole) {
  json::object patch{{"role_id", std::string(kOwnerRoleId)}};
  EXPECT_THROW(db.as(TestDb::user(kAdminA),
                     [&](Context& ctx) { data::update(ctx, db.table("workspace_members"), id_is(member_membership), patch); }),
               ApiError);
  // Members without settings rights do not reach the row at all.
  auto none = db.as(TestDb::user(kMemberA), [&](Context& ctx) {
    return data::update(ctx, db.table("workspace_members"), id_is(member_membership),
                        json::object{{"role_id", std::string(kAdminRoleId)}});
  });
  EXPECT_TRUE(none.empty());
  auto done = db.as(TestDb::user(kOwnerA), [&](Context& ctx) {
    return data::update(ctx, db.table("workspace_members"), id_is(member_membership), patch);
  });
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("role_id").as_string(), kOwnerRoleId);
}

// Four built-in roles with no workspace exist. A user's write cannot reach them, server code is
// refused outright, any signed-in stranger can read them, and an insert with is_system set is
// rejected.
TEST_F(Tenants, BuiltInRolesAreImmutable) {
  const std::string admin_role(kAdminRoleId);
  // Users do not reach built-in roles with a write at all …
  auto none = db.as(TestDb::user(kOwnerA), [&](Context& ctx) {
    return data::update(ctx, db.table("roles"), id_is(admin_role), json::object{{"name", "Chef"}});
  });
  EXPECT_TRUE(none.empty());
  // … and even server code is refused.
  for (int op = 0; op < 2; ++op) {
    try {
      db.as_server([&](Context& ctx) {
        if (op == 0) data::update(ctx, db.table("roles"), id_is(admin_role), json::object{{"name", "Chef"}});
        else data::remove(ctx, db.table("roles"), id_is(admin_role));
      });
      FAIL();
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status, 403);
      EXPECT_EQ(e.code, "42501");
    }
  }
  EXPECT_EQ(db.count("SELECT count(*) FROM roles WHERE is_system = 1 AND workspace_id IS NULL"), 4);
  // Built-in roles are readable by every signed-in user, even without membership.
  auto roles = select_as("10000000-0000-4000-8000-000000000999", "roles");
  EXPECT_EQ(roles.size(), 4u);
  for (const auto& r : roles) EXPECT_TRUE(r.at("is_system").as_bool());
  // A user cannot smuggle in a system role.
  EXPECT_THROW(db.as(TestDb::user(kOwnerA), [&](Context& ctx) {
    data::insert(ctx, db.table("roles"),
                 {json::object{{"workspace_id", wa}, {"key", "x"}, {"name", "X"}, {"is_system", true}}});
  }), ApiError);
}

// The owner creates a workspace role with its own permission map. While a membership points at it,
// deletion fails with the foreign-key code. Once the member is moved back to the built-in member
// role, the same delete removes exactly one row.
TEST_F(Tenants, AssignedRoleCannotBeDeleted) {
  auto role = db.as(TestDb::user(kOwnerA), [&](Context& ctx) {
    return data::insert(ctx, db.table("roles"),
                        {json::object{{"workspace_id", wa},
                                      {"key", "buchhaltung"},
                                      {"name", "Buchhaltung"},
                                      {"permissions", json::object{{"invoices", json::array{"view"}}}}}})
        .at(0);
  });
  std::string role_id(role.at("id").as_string());
  EXPECT_FALSE(role.at("is_system").as_bool());
  // Workspace B's owner neither sees nor deletes it.
  EXPECT_EQ(select_as(kOwnerB, "roles").size(), 4u);
  db.as(TestDb::user(kOwnerA), [&](Context& ctx) {
    data::update(ctx, db.table("workspace_members"), id_is(member_membership), json::object{{"role_id", role_id}});
  });
  try {
    db.as(TestDb::user(kOwnerA), [&](Context& ctx) { data::remove(ctx, db.table("roles"), id_is(role_id)); });
    FAIL() << "assigned role deleted";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code, "23503");
  }
  db.as(TestDb::user(kOwnerA), [&](Context& ctx) {
    data::update(ctx, db.table("workspace_members"), id_is(member_membership),
                 json::object{{"role_id", std::string(kMemberRoleId)}});
  });
  auto gone = db.as(TestDb::user(kOwnerA), [&](Context& ctx) { return data::remove(ctx, db.table("roles"), id_is(role_id)); });
  EXPECT_EQ(gone.size(), 1u);
}

// The role is added with server rights in workspace B and then assigned to a membership in A. The
// 400 comes from the cross-workspace role check rather than from a policy.
TEST_F(Tenants, RoleOfAnotherWorkspaceIsRefused) {
  auto role_b = db.add("roles", {{"workspace_id", wb}, {"key", "b"}, {"name", "B"}});
  try {
    db.as(TestDb::user(kOwnerA), [&](Context& ctx) {
      data::update(ctx, db.table("workspace_members"), id_is(member_membership),
                   json::object{{"role_id", role_b.at("id")}});
    });
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 400);
  }
}

// Workspace rows cannot be created or deleted through generic row writes. The insert throws, the
// delete silently matches nothing, and updates need settings rights, as the admin's rename shows.
TEST_F(Tenants, WorkspacesAreNeitherInsertedNorDeletedThroughRows) {
  EXPECT_THROW(db.as(TestDb::user(kOwnerA), [&](Context& ctx) {
    data::insert(ctx, db.table("workspaces"), {json::object{{"name", "X"}, {"slug", "x"}}});
  }), ApiError);
  auto removed = db.as(TestDb::user(kOwnerA), [&](Context& ctx) { return data::remove(ctx, db.table("workspaces"), id_is(wa)); });
  EXPECT_TRUE(removed.empty());
  // Settings rights allow editing; a member has none.
  auto by_member = db.as(TestDb::user(kMemberA), [&](Context& ctx) {
    return data::update(ctx, db.table("workspaces"), id_is(wa), json::object{{"name", "M"}});
  });
  EXPECT_TRUE(by_member.empty());
  auto by_admin = db.as(TestDb::user(kAdminA), [&](Context& ctx) {
    // The mixed-case hex colour is accepted, so the colour check below rejects "#12345g" for its
    // non-hex digit and "red" for not being hex at all.
    return data::update(ctx, db.table("workspaces"), id_is(wa), json::object{{"name", "Neu"}, {"accent_color", "#12ab9F"}});
  });
  ASSERT_EQ(by_admin.size(), 1u);
  EXPECT_EQ(by_admin[0].at("name").as_string(), "Neu");
}

// Each value is outside what the workspace table accepts: an unknown kind or taxation, payment
// days of 366 or -1, a colour that is not six hex digits, and an empty name. ADD_FAILURE keeps the
// loop going so every case reports.
TEST_F(Tenants, WorkspaceValueChecks) {
  struct Case {
    const char* key;
    json::value value;
  } cases[] = {{"kind", "shop"}, {"taxation", "sometimes"}, {"default_payment_days", 366},
               {"default_payment_days", -1}, {"accent_color", "red"}, {"accent_color", "#12345g"}, {"name", ""}};
  for (const auto& c : cases) {
    try {
      db.as(TestDb::user(kOwnerA), [&](Context& ctx) {
        data::update(ctx, db.table("workspaces"), id_is(wa), json::object{{c.key, c.value}});
      });
      ADD_FAILURE() << c.key << " accepted " << json::serialize(c.value);
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code, "23514") << c.key;
      EXPECT_EQ(e.status, 400);
    }
  }
}

// With no setting stored, the instance owner, a workspace owner and an admin may create
// workspaces, while a plain member, a stranger and the anonymous caller may not. The two setting
// changes then widen the rule to every signed-in user, and narrow it to the instance owner alone.
TEST_F(Tenants, WhoMayCreateWorkspaces) {
  auto may = [&](access::Caller c) {
    return db.as(c, [&](Context& ctx) { return may_create_workspace(ctx.tx, ctx.caller); });
  };
  const std::string stranger = "10000000-0000-4000-8000-000000000999";
  EXPECT_TRUE(may(TestDb::user(stranger, true)));  // the instance owner always
  EXPECT_TRUE(may(TestDb::user(kOwnerA)));
  EXPECT_TRUE(may(TestDb::user(kAdminA)));
  EXPECT_FALSE(may(TestDb::user(kMemberA)));
  EXPECT_FALSE(may(TestDb::user(stranger)));
  EXPECT_FALSE(may(TestDb::anonymous()));

  // Server code writes the setting and its transaction commits, so the calls that follow see it.
  db.as_server([&](Context& ctx) { set_instance_setting(ctx.tx, "workspace_creation", "everyone"); });
  EXPECT_TRUE(may(TestDb::user(kMemberA)));
  EXPECT_TRUE(may(TestDb::user(stranger)));
  EXPECT_FALSE(may(TestDb::anonymous()));

  db.as_server([&](Context& ctx) { set_instance_setting(ctx.tx, "workspace_creation", "instance_owner"); });
  EXPECT_FALSE(may(TestDb::user(kOwnerA)));
  EXPECT_TRUE(may(TestDb::user(stranger, true)));
}

}  // namespace
}  // namespace kt::access
