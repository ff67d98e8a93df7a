/*
 * Tests the profile procedures against a WorkspaceDb with two accounts, Anna with a full name and
 * Ben without. They check that creating an account creates a profile, and that set_ui_pref merges
 * shallowly, keeps nulls and touches only the caller's row. They also check that set_ui_pref
 * refuses non-object patches and anonymous callers, and creates a profile that is missing. The
 * melde_geraet tests check that it upserts one row per user and device, refreshes last_seen_at,
 * replaces the label, and limits reads to the caller's own devices.
 */
#include <gtest/gtest.h>

#include "modules/workspace/test_fixture.hpp"
#include "modules/workspace/workspace.hpp"
#include "platform/access/policies.hpp"

namespace kt::modules::workspace {
namespace {

const std::string kAnna = "40000000-0000-4000-8000-000000000001";
const std::string kBen = "40000000-0000-4000-8000-000000000002";

class Profile : public ::testing::Test {
 protected:
  Profile() {
    db.account(kAnna, "anna@example.de", "Anna Alt");
    db.account(kBen, "ben@example.de");
  }
  // Runs set_ui_pref as the given user and returns the merged preferences it answers with.
  json::value pref(const std::string& user, json::value patch) {
    return db.as_user(user, [&](Context& ctx) { return set_ui_pref(ctx, {{"p_patch", patch}}); });
  }
  WorkspaceDb db;
};

TEST_F(Profile, AccountHookCreatesTheProfile) {
  auto rows = db.as_user(kAnna, [&](Context& ctx) {
    // The select runs under Anna's profile policy, so it returns her own row plus those of people
    // who share an active workspace with her.
    return data::select(ctx, db.table("profiles"), catalog::Predicate::allow());
  });
  ASSERT_EQ(rows.size(), 1u);  // only her own: no shared workspace with Ben
  EXPECT_EQ(rows[0].at("email").as_string(), "anna@example.de");
  EXPECT_EQ(rows[0].at("full_name").as_string(), "Anna Alt");
  // The profile was made by the account hook, which sets no ui_prefs, so the column default of an
  // empty object applies.
  EXPECT_EQ(rows[0].at("ui_prefs"), json::value(json::object()));
}

TEST_F(Profile, SetUiPrefMergesAndKeepsNullValues) {
  EXPECT_EQ(pref(kAnna, json::parse(R"({"a":1,"b":{"x":true}})")), json::parse(R"({"a":1,"b":{"x":true}})"));
  // The second patch overwrites a, leaves b as it was and stores c as an explicit null.
  EXPECT_EQ(pref(kAnna, json::parse(R"({"a":2,"c":null})")), json::parse(R"({"a":2,"b":{"x":true},"c":null})"));
  EXPECT_EQ(db.count("SELECT count(*) FROM profiles WHERE id = ? AND json_extract(ui_prefs, '$.a') = 2", {kAnna}), 1);
  // Ben's preferences stay untouched.
  EXPECT_EQ(db.count("SELECT count(*) FROM profiles WHERE id = ? AND ui_prefs = '{}'", {kBen}), 1);
}

TEST_F(Profile, SetUiPrefRefusesNonObjectsAndAnonymous) {
  // Every non-object value, JSON null included, is refused with 400.
  for (json::value bad : {json::value(nullptr), json::value(json::array{1}), json::value("x"), json::value(3)}) {
    auto e = error_of([&] { pref(kAnna, bad); });
    EXPECT_EQ(e.status, 400) << json::serialize(bad);
  }
  // An argument object without p_patch fails the same way.
  auto missing = error_of([&] { db.as_user(kAnna, [&](Context& ctx) { return set_ui_pref(ctx, {}); }); });
  EXPECT_EQ(missing.status, 400);
  auto anon = error_of([&] {
    // The patch is valid here, so the 401 can only come from the signed-in user check.
    db.as(WorkspaceDb::anonymous(), [&](Context& ctx) { return set_ui_pref(ctx, {{"p_patch", json::object()}}); });
  });
  EXPECT_EQ(anon.status, 401);
}

TEST_F(Profile, SetUiPrefCreatesAMissingProfile) {
  // Carl has no account, so only the ensure_profile call inside set_ui_pref can create his profile
  // row.
  const std::string carl = "40000000-0000-4000-8000-000000000003";
  EXPECT_EQ(pref(carl, json::parse(R"({"k":"v"})")), json::parse(R"({"k":"v"})"));
  EXPECT_EQ(db.count("SELECT count(*) FROM profiles WHERE id = ?", {carl}), 1);
}

TEST_F(Profile, MeldeGeraetUpsertsTheCallersDevice) {
  auto beat = [&](const std::string& user, json::object args) {
    return db.as_user(user, [&](Context& ctx) { return melde_geraet(ctx, args); });
  };
  EXPECT_TRUE(beat(kAnna, {{"p_device_key", "dev-1"}, {"p_label", "Kontorra auf pc1"}}).is_null());
  auto first = db.count("SELECT count(*) FROM device_presence WHERE user_id = ? AND label = 'Kontorra auf pc1'", {kAnna});
  EXPECT_EQ(first, 1);
  auto conn = db.engine->acquire();
  // This direct connection reads last_seen_at without going through the row policies.
  auto seen1 = conn->query("SELECT last_seen_at FROM device_presence WHERE user_id = ?", {kAnna}).scalar_text();
  beat(kAnna, {{"p_device_key", "dev-1"}, {"p_label", "Kontorra (Programm)"}});
  // Ben uses the same device key as Anna, but the key includes user_id, so this adds a second row.
  // That is why the count below is 2.
  beat(kBen, {{"p_device_key", "dev-1"}});
  EXPECT_EQ(db.count("SELECT count(*) FROM device_presence"), 2);
  auto seen2 = conn->query("SELECT last_seen_at FROM device_presence WHERE user_id = ?", {kAnna}).scalar_text();
  ASSERT_TRUE(seen1 && seen2);
  // Compares with >= because both heartbeats may fall within the same timestamp tick.
  EXPECT_GE(*seen2, *seen1);
  EXPECT_EQ(db.count("SELECT count(*) FROM device_presence WHERE user_id = ? AND label = 'Kontorra (Programm)'", {kAnna}), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM device_presence WHERE user_id = ? AND label IS NULL", {kBen}), 1);

  // Each user sees only their own devices.
  auto annas = db.as_user(kAnna, [&](Context& ctx) {
    return data::select(ctx, db.table("device_presence"), catalog::Predicate::allow());
  });
  ASSERT_EQ(annas.size(), 1u);
  EXPECT_EQ(annas[0].at("user_id").as_string(), kAnna);

  // The bad cases are a missing key, an empty key, a non-text key and a key of 201 characters;
  // each must give 400.
  for (json::object bad : {json::object{}, json::object{{"p_device_key", ""}}, json::object{{"p_device_key", 7}},
                           json::object{{"p_device_key", std::string(201, 'k')}}}) {
    auto e = error_of([&] { beat(kAnna, bad); });
    EXPECT_EQ(e.status, 400) << json::serialize(bad);
  }
}

}  // namespace
}  // namespace kt::modules::workspace
