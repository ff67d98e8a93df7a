/*
 * Tests search end to end with a module table st_firms whose rows belong to the "crm" area and
 * whose provider searches name and city. Workspace W has an owner, a guest and a member whose own
 * role lacks crm. Workspace V has a different owner and a firm of its own, and W also holds a
 * soft-deleted firm. The tests cover case folding, trimming, literal wildcards, permission
 * filtering, refusals, the per-type hit cap and its order, and pattern escaping.
 */
#include "modules/workspace/procedures/search.hpp"

#include <gtest/gtest.h>

#include <set>

#include "modules/modules.hpp"
#include "modules/workspace/test_fixture.hpp"
#include "platform/access/policies.hpp"
#include "platform/access/schema.hpp"

namespace kt::modules::workspace {
namespace {

using catalog::Column;
using catalog::Type;

const std::string kAnna = "31000000-0000-4000-8000-000000000001";  // owner of W
const std::string kGast = "31000000-0000-4000-8000-000000000002";  // guest in W
const std::string kOtto = "31000000-0000-4000-8000-000000000003";  // member of V only
const std::string kOhneCrm = "31000000-0000-4000-8000-000000000004";  // own role without crm

// A module table as a real module would have it: workspace rows of the area "crm".
void add_firms(Registry& r) {
  catalog::Table t;
  t.name = "st_firms";
  t.module = "st";
  // With soft delete, the row "Müller alt" carries deleted_at, and the "müller" query below
  // expects it to be left out.
  t.soft_delete = true;
  t.columns = {Column{"id", Type::uuid, false, catalog::Default::gen_uuid()},
               Column{"workspace_id", Type::uuid, false, {}},
               Column{"name", Type::text, false, {}},
               Column{"city", Type::text, true, {}},
               Column{"deleted_at", Type::timestamp, true, {}}};
  // Only roles that have the crm area may read these rows, which is why kOhneCrm finds nothing.
  t.policy = access::workspace_rows("crm");
  r.table(std::move(t));
  r.migration(Migration{"st", 1, "firms", [](const catalog::Catalog& c, const db::Dialect& d) {
                          return std::vector<MigrationStep>{steps::create_table(c, d, "st_firms", 1)};
                        }});
  // The entity type is "company". The hit tests show that name becomes the title and city the
  // subtitle, and both columns are searched.
  r.search_provider(search::table_provider({"company", "st_firms", "name", "city", {"name", "city"}}));
}

// The workspace module's database plus a module table with its search provider.
class SearchDb : public testing::TestDb {
 public:
  SearchDb()
      : TestDb([](Registry& r) {
          access::register_schema(r);
          modules::register_all(r);
          add_firms(r);
        }) {}
  // Runs every account_created hook as the server, so the workspace module's profile hook creates
  // the profile row.
  void account(const std::string& id, const std::string& email) {
    as_server([&](Context& ctx) {
      json::object user{{"id", id}, {"email", email}};
      for (auto& fn : reg.account_created) fn(ctx, user);
    });
  }
};

class SearchTest : public ::testing::Test {
 protected:
  SearchTest() {
    for (auto& [id, mail] : {std::pair{kAnna, "anna@x.de"}, {kGast, "gast@x.de"}, {kOtto, "otto@x.de"},
                             {kOhneCrm, "ohne@x.de"}})
      db.account(id, mail);
    w = db.add_workspace("W");
    v = db.add_workspace("V");
    db.add_member(w, kAnna, access::kOwnerRoleId);
    db.add_member(w, kGast, access::kGuestRoleId);
    db.add_member(v, kOtto, access::kOwnerRoleId);
    // The custom role grants only invoices view, so its member has no crm rights in W.
    std::string role(db.add("roles", {{"key", "buchhaltung"},
                                      {"name", "Buchhaltung"},
                                      {"workspace_id", w},
                                      {"permissions", json::object{{"invoices", json::array{"view"}}}}})
                         .at("id")
                         .as_string());
    db.add_member(w, kOhneCrm, role);
    firm(w, "Müller & Söhne GmbH", "Köln");
    firm(w, "Straßenbau Nord", "Hamburg");
    firm(w, "100% Bio_Laden", "Berlin");
    firm(w, "Bäckerei Korn", "Müllheim");
    firm(v, "Müller Logistik", "Bonn");  // other workspace
    db.add("st_firms", {{"workspace_id", w}, {"name", "Müller alt"}, {"deleted_at", "2024-01-01T00:00:00.000000+00:00"}});
  }

  void firm(const std::string& ws, std::string name, std::string city) {
    db.add("st_firms", {{"workspace_id", ws}, {"name", std::move(name)}, {"city", std::move(city)}});
  }

  json::value run(const std::string& user, json::object args) {
    const Procedure* p = db.reg.find_procedure("search");
    EXPECT_NE(p, nullptr);
    EXPECT_FALSE(p->write);
    // Calls the procedure through the registry, as a request would, after checking that it is
    // registered as read-only.
    return db.as(testing::TestDb::user(user), [&](Context& ctx) { return p->fn(ctx, args); });
  }
  std::set<std::string> titles(const std::string& user, const std::string& ws, const std::string& q) {
    std::set<std::string> out;
    json::value hits = run(user, {{"p_workspace_id", ws}, {"p_query", q}});
    for (const auto& h : hits.as_array()) {
      EXPECT_EQ(h.at("entity_type").as_string(), "company");
      out.insert(std::string(h.at("title").as_string()));
    }
    return out;
  }

  SearchDb db;
  std::string w, v;
};

TEST_F(SearchTest, MatchesCaseInsensitivelyInTitleAndSubtitle) {
  using S = std::set<std::string>;
  struct Case {
    std::string query;
    S expected;
  } cases[] = {
      {"müller", {"Müller & Söhne GmbH"}},
      {"MÜLL", {"Müller & Söhne GmbH", "Bäckerei Korn"}},  // name, and city "Müllheim"
      {"  köln ", {"Müller & Söhne GmbH"}},
      {"STRASSE", {"Straßenbau Nord"}},  // ß folds like the REST ilike
      {"100%", {"100% Bio_Laden"}},
      {"%", {"100% Bio_Laden"}},  // the user's % is a character, not a wildcard
      {"k_rn", {}},               // nor is _
      {"_", {"100% Bio_Laden"}},
      {"\\", {}},
      {"gibt es nicht", {}},
      {"", {}},
      {"   ", {}},
  };
  // Queries are trimmed, so the empty and blank ones return no hits rather than matching
  // everything.
  for (const auto& c : cases) EXPECT_EQ(titles(kAnna, w, c.query), c.expected) << "query " << c.query;
}

TEST_F(SearchTest, HitsCarryIdAndSubtitle) {
  json::array hits = run(kAnna, {{"p_workspace_id", w}, {"p_query", "straßen"}}).as_array();
  ASSERT_EQ(hits.size(), 1u);
  const auto& h = hits[0].as_object();
  EXPECT_EQ(h.size(), 4u);
  EXPECT_EQ(h.at("subtitle").as_string(), "Hamburg");
  EXPECT_EQ(db.count("SELECT count(*) FROM st_firms WHERE id = ? AND name = 'Straßenbau Nord'",
                     {std::string(h.at("entity_id").as_string())}),
            1);
}

TEST_F(SearchTest, OnlyActiveMembersAndOnlyRowsTheyMayRead) {
  // A guest reads crm rows, so finds them.
  EXPECT_EQ(titles(kGast, w, "korn"), std::set<std::string>{"Bäckerei Korn"});
  // A role without the area finds nothing, without an error.
  EXPECT_TRUE(titles(kOhneCrm, w, "korn").empty());
  // Otto is no member of W: refused, and his own workspace shows only its rows.
  for (const auto& who : {kOtto}) {
    auto e = error_of([&] { run(who, {{"p_workspace_id", w}, {"p_query", "müller"}}); });
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.code, "42501");
  }
  // In his own workspace V, Otto sees only V's firm, not W's "Müller & Söhne GmbH".
  EXPECT_EQ(titles(kOtto, v, "müller"), std::set<std::string>{"Müller Logistik"});
  // A membership that is no longer active counts for nothing.
  db.as_server([&](Context& ctx) {
    // Marks the guest's membership as removed; search then answers 403, because only active
    // memberships count.
    ctx.tx.query("UPDATE workspace_members SET status = 'removed' WHERE user_id = ?", {kGast});
  });
  EXPECT_EQ(error_of([&] { run(kGast, {{"p_workspace_id", w}, {"p_query", "korn"}}); }).status, 403);
  // Anonymous callers and a missing workspace id.
  auto anon = error_of([&] {
    db.as(testing::TestDb::anonymous(),
          [&](Context& ctx) { return db.reg.find_procedure("search")->fn(ctx, {{"p_workspace_id", w}, {"p_query", "x"}}); });
  });
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(error_of([&] { run(kAnna, {{"p_query", "x"}}); }).status, 400);
  // A p_workspace_id that is not text counts as missing (400), as does a p_query that is not text.
  EXPECT_EQ(error_of([&] { run(kAnna, {{"p_workspace_id", 5}, {"p_query", "x"}}); }).status, 400);
  EXPECT_EQ(error_of([&] { run(kAnna, {{"p_workspace_id", w}, {"p_query", json::array{}}}); }).status, 400);
}

TEST_F(SearchTest, AtMostTwentyHitsPerTypeInTitleOrder) {
  // The titles are zero-padded to two digits so that title order equals number order: 30 matches
  // are cut to the first 20, from "Serie 00" to "Serie 19".
  for (int i = 0; i < 30; ++i) firm(w, "Serie " + std::string(i < 10 ? "0" : "") + std::to_string(i), "");
  json::array hits = run(kAnna, {{"p_workspace_id", w}, {"p_query", "serie"}}).as_array();
  ASSERT_EQ(hits.size(), std::size_t(kSearchHitsPerType));
  EXPECT_EQ(hits.front().at("title").as_string(), "Serie 00");
  EXPECT_EQ(hits.back().at("title").as_string(), "Serie 19");
}

TEST(SearchWithoutProviders, AnswersEmpty) {
  WorkspaceDb db;
  const std::string ws = db.add_workspace("Leer");
  db.account(kAnna, "anna@x.de");
  db.add_member(ws, kAnna, access::kMemberRoleId);
  // Nothing contributes hits, so the answer is an empty array, not null.
  auto out = db.as_user(kAnna, [&](Context& ctx) {
    return db.reg.find_procedure("search")->fn(ctx, {{"p_workspace_id", ws}, {"p_query", "irgendwas"}});
  });
  EXPECT_EQ(out, json::value(json::array{}));
}

TEST(SearchPattern, EscapesWildcards) {
  EXPECT_EQ(search::contains_pattern("a%b_c\\d"), "%a\\%b\\_c\\\\d%");
  EXPECT_EQ(search::contains_pattern(""), "%%");
}

}  // namespace
}  // namespace kt::modules::workspace
