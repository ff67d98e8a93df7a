/*
 * Tests the invitations and profiles tables through the workspace test database. The fixture
 * creates four accounts, and the account hooks give each one a profile. The owner then creates a
 * workspace, and the admin and member are added with built-in roles, while the stranger gets no
 * membership. Each test runs data::insert, select or update under one user's Context and checks
 * either the returned rows or the ApiError that error_of catches.
 */
#include <gtest/gtest.h>

#include "modules/workspace/test_fixture.hpp"
#include "modules/workspace/workspace.hpp"
#include "platform/access/memberships.hpp"

namespace kt::modules::workspace {
namespace {

using kt::testing::id_is;

const std::string kOwner = "50000000-0000-4000-8000-000000000001";
const std::string kAdmin = "50000000-0000-4000-8000-000000000002";
const std::string kMember = "50000000-0000-4000-8000-000000000003";
const std::string kStranger = "50000000-0000-4000-8000-000000000004";

class Invitations : public ::testing::Test {
 protected:
  // Accounts are created before any membership, because a membership needs a profile:
  // MembershipNeedsAProfile shows add_member failing for an id that never went through account().
  Invitations() {
    for (const auto& [id, mail] : {std::pair{kOwner, "o@x.de"}, std::pair{kAdmin, "a@x.de"},
                                   std::pair{kMember, "m@x.de"}, std::pair{kStranger, "s@x.de"}})
      db.account(id, mail);
    // The trailing true sets instance_owner for this one as_user call only. The new workspace's id
    // is read from the returned object and reused by every test.
    ws = std::string(db.as_user(kOwner, [&](Context& ctx) {
                         return create_workspace(ctx, {{"p_name", "Firma"}, {"p_slug", "firma"}});
                       }, true).at("id").as_string());
    db.add_member(ws, kAdmin, access::kAdminRoleId);
    db.add_member(ws, kMember, access::kMemberRoleId);
  }
  // Inserts a single row as `user` and returns the first row the insert hands back. Failures
  // surface as ApiError, so tests wrap this call in error_of.
  json::object invite(const std::string& user, json::object row) {
    return db.as_user(user, [&](Context& ctx) { return data::insert(ctx, db.table("invitations"), {row}).at(0); });
  }
  WorkspaceDb db;
  std::string ws;
};

TEST_F(Invitations, EmailIsNormalisedAndOpenInvitationsAreUnique) {
  // The stored address is expected trimmed and lower-cased. created_by is not in the row, so it
  // must be filled from the calling admin.
  auto inv = invite(kAdmin, {{"workspace_id", ws}, {"email", "  Neu@Example.DE "}, {"role_id", std::string(access::kMemberRoleId)}});
  EXPECT_EQ(inv.at("email").as_string(), "neu@example.de");
  EXPECT_EQ(inv.at("created_by").as_string(), kAdmin);
  EXPECT_TRUE(inv.at("accepted_at").is_null());
  // The timestamps are compared as strings, which orders them correctly only while both use the
  // same fixed-width timestamp text.
  EXPECT_GT(inv.at("expires_at").as_string(), inv.at("created_at").as_string());
  EXPECT_FALSE(inv.contains("token_hash"));

  // The second invite uses a different role but the same normalised address, and it still collides
  // on the workspace/email unique key.
  auto dup = error_of([&] {
    invite(kAdmin, {{"workspace_id", ws}, {"email", "neu@example.de"}, {"role_id", std::string(access::kGuestRoleId)}});
  });
  EXPECT_EQ(dup.code, "23505");
  EXPECT_NE(std::string(dup.what()).find("invitations_workspace_id_email_key"), std::string::npos);

  // Once accepted, a new invitation for the address is possible.
  db.as_server([&](Context& ctx) {
    data::update(ctx, db.table("invitations"), id_is(std::string(inv.at("id").as_string())),
                 {{"accepted_at", catalog::now_timestamp()}});
  });
  invite(kAdmin, {{"workspace_id", ws}, {"email", "neu@example.de"}, {"role_id", std::string(access::kGuestRoleId)}});
}

TEST_F(Invitations, OnlySettingsRightsAndNeverTheOwnerRoleByOthers) {
  auto member = error_of([&] {
    invite(kMember, {{"workspace_id", ws}, {"email", "x@y.de"}, {"role_id", std::string(access::kMemberRoleId)}});
  });
  EXPECT_EQ(member.code, "42501");
  auto stranger = error_of([&] {
    invite(kStranger, {{"workspace_id", ws}, {"email", "x@y.de"}, {"role_id", std::string(access::kMemberRoleId)}});
  });
  EXPECT_EQ(stranger.code, "42501");
  auto owner_role = error_of([&] {
    invite(kAdmin, {{"workspace_id", ws}, {"email", "x@y.de"}, {"role_id", std::string(access::kOwnerRoleId)}});
  });
  // The admin is refused the owner role with HTTP status 403 rather than a database code, while
  // the owner may invite with that role.
  EXPECT_EQ(owner_role.status, 403);
  EXPECT_EQ(invite(kOwner, {{"workspace_id", ws}, {"email", "x@y.de"}, {"role_id", std::string(access::kOwnerRoleId)}})
                .at("email").as_string(), "x@y.de");
  auto bad_mail = error_of([&] {
    invite(kAdmin, {{"workspace_id", ws}, {"email", "kein-at"}, {"role_id", std::string(access::kMemberRoleId)}});
  });
  // An address without "@" fails with 23514, the code check_violation in the access schema uses
  // for check constraints.
  EXPECT_EQ(bad_mail.code, "23514");
  auto hidden = error_of([&] {
    // token_hash is not accepted as a writable column from a user, matching its absence from the
    // returned row above.
    invite(kAdmin, {{"workspace_id", ws}, {"email", "z@y.de"}, {"role_id", std::string(access::kMemberRoleId)}, {"token_hash", "x"}});
  });
  EXPECT_EQ(hidden.code, "PGRST204");
}

TEST_F(Invitations, MembersSeeTheProfilesOfTheirWorkspaceOnly) {
  auto seen = db.as_user(kMember, [&](Context& ctx) {
    return data::select(ctx, db.table("profiles"), catalog::Predicate::allow());
  });
  // The member sees the profiles of the three workspace members, never the stranger's. The
  // stranger, with no membership, sees only its own.
  EXPECT_EQ(seen.size(), 3u);  // owner, admin, self
  for (const auto& p : seen) EXPECT_NE(p.at("id").as_string(), kStranger);
  auto alone = db.as_user(kStranger, [&](Context& ctx) {
    return data::select(ctx, db.table("profiles"), catalog::Predicate::allow());
  });
  ASSERT_EQ(alone.size(), 1u);
  // Nobody edits someone else's profile.
  auto edited = db.as_user(kOwner, [&](Context& ctx) {
    // The policy filters the rows rather than raising an error: the owner's update of another
    // user's profile matches nothing and returns an empty list.
    return data::update(ctx, db.table("profiles"), id_is(kMember), {{"full_name", "Hacked"}});
  });
  EXPECT_TRUE(edited.empty());
  auto own = db.as_user(kMember, [&](Context& ctx) {
    return data::update(ctx, db.table("profiles"), id_is(kMember), {{"full_name", "Mia"}});
  });
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].at("full_name").as_string(), "Mia");
  // The raw SQL count confirms that every member of the workspace still has a profile row.
  EXPECT_EQ(db.count("SELECT count(*) FROM workspace_members m JOIN profiles p ON p.id = m.user_id WHERE m.workspace_id = ?",
                     {ws}),
            3);
}

TEST_F(Invitations, MembershipNeedsAProfile) {
  // This id never went through account(), so it has no profile and the membership insert fails.
  const std::string ghost = "50000000-0000-4000-8000-0000000000ff";
  auto e = error_of([&] { db.add_member(ws, ghost, access::kGuestRoleId); });
  EXPECT_EQ(e.code, "23503");
}

}  // namespace
}  // namespace kt::modules::workspace
