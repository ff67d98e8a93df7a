/*
 * Runs the contacts procedures as real users in two workspaces: W has an owner and a guest, V has
 * only a different owner. Fixture rows are written with db.add, while procedures are called
 * through call, which looks them up by their registered name and runs them inside db.as_user. The
 * tests cover find-or-create of companies by case-folded name, how trashed companies and the
 * uniqueness rule interact, role and membership checks, deletion that detaches contacts, the
 * cleanup of contact fields, and search.
 */
#include <gtest/gtest.h>

#include "modules/contacts/contacts.hpp"
#include "modules/workspace/test_fixture.hpp"

namespace kt::modules::contacts {
namespace {

using workspace::error_of;
using workspace::WorkspaceDb;

const std::string kAnna = "32000000-0000-4000-8000-000000000001";  // owner of W
const std::string kGast = "32000000-0000-4000-8000-000000000002";  // guest in W
const std::string kOtto = "32000000-0000-4000-8000-000000000003";  // owner of V only

class ContactsTest : public ::testing::Test {
 protected:
  // Otto is a member only of V, so his calls in W test non-membership; the guest tests reading
  // without the right to write.
  ContactsTest() {
    for (auto& [id, mail] : {std::pair{kAnna, "anna@x.de"}, {kGast, "gast@x.de"}, {kOtto, "otto@x.de"}})
      db.account(id, mail);
    w = db.add_workspace("W");
    v = db.add_workspace("V");
    db.add_member(w, kAnna, access::kOwnerRoleId);
    db.add_member(w, kGast, access::kGuestRoleId);
    db.add_member(v, kOtto, access::kOwnerRoleId);
  }

  // Looking the procedure up by name means a procedure that was never registered fails here, not
  // only a faulty one.
  json::value call(const std::string& user, std::string_view proc, json::object args) {
    const Procedure* p = db.reg.find_procedure(proc);
    EXPECT_NE(p, nullptr) << proc;
    return db.as_user(user, [&](Context& ctx) { return p->fn(ctx, args); });
  }
  // A null answer (blank name) becomes "", so the cases can compare plain strings.
  std::string resolve(const std::string& ws, const std::string& name, const std::string& user = kAnna) {
    json::value id = call(user, "resolve_company", {{"p_workspace_id", ws}, {"p_name", name}});
    return id.is_null() ? std::string() : std::string(id.as_string());
  }
  std::string company(const std::string& ws, const std::string& name) {
    return std::string(db.add("companies", {{"workspace_id", ws}, {"name", name}}).at("id").as_string());
  }
  // With trashed set, the contact gets a fixed deleted_at, giving the delete tests a soft-deleted
  // row.
  std::string contact(const std::string& ws, const std::string& company_id, bool trashed = false) {
    json::object row{{"workspace_id", ws}, {"first_name", "K"}, {"company_id", company_id}};
    if (trashed) row["deleted_at"] = "2025-01-01T00:00:00.000000+00:00";
    return std::string(db.add("contacts", row).at("id").as_string());
  }
  // Only live companies count, so a trashed row never changes the result.
  std::int64_t companies_in(const std::string& ws) {
    return db.count("SELECT count(*) FROM companies WHERE workspace_id = ? AND deleted_at IS NULL", {ws});
  }

  WorkspaceDb db;
  std::string w, v;
};

// Ten cases run against three companies in W and one in V; an expect of "" means that no existing
// row may match.
TEST_F(ContactsTest, ResolveFindsByWholeNameIgnoringCaseAndCreatesOtherwise) {
  const std::string mueller = company(w, "Müller & Söhne GmbH");
  const std::string bio = company(w, "100% Bio_Laden");
  const std::string strasse = company(w, "Straßenbau");
  company(v, "Fremd GmbH");
  struct Case {
    std::string typed;
    std::string expect;  // id, or "" when a new company must be created
  } cases[] = {
      {"müller & söhne gmbh", mueller},
      {"  MÜLLER & SÖHNE GMBH ", mueller},
      {"100% bio_laden", bio},
      {"STRASSENBAU", strasse},  // ß folds to ss
      {"Müller", ""},             // a part is no match
      {"Müller & Söhne GmbH & Co. KG", ""},
      {"100% Bio%", ""},  // user's % and _ are characters, not wildcards
      {"100_ Bio_Laden", ""},
      {"%", ""},
      {"Fremd GmbH", ""},  // other workspace
  };
  for (const auto& c : cases) {
    // Counted per case, because every case that does not match adds one company to W.
    std::int64_t before = companies_in(w);
    std::string id = resolve(w, c.typed);
    if (c.expect.empty()) {
      // A new id must never be the one for "Müller & Söhne GmbH", which rules out a prefix match
      // for "Müller".
      EXPECT_NE(id, mueller) << c.typed;
      EXPECT_EQ(companies_in(w), before + 1) << c.typed;
      // The new company is found again by the next save, also in other letter case.
      EXPECT_EQ(resolve(w, c.typed), id) << c.typed;
    } else {
      EXPECT_EQ(id, c.expect) << c.typed;
      EXPECT_EQ(companies_in(w), before) << c.typed;
    }
  }
  // Blank names mean "no company".
  EXPECT_EQ(resolve(w, "   "), "");
  // A missing p_name is treated like a blank one: null, and nothing is created.
  EXPECT_EQ(call(kAnna, "resolve_company", {{"p_workspace_id", w}}), json::value(nullptr));
  // A created company keeps the name trimmed as typed.
  std::string neu = resolve(w, "  Neue Firma  ");
  // The stored name is trimmed but keeps its letter case; only the lookup key is folded.
  EXPECT_EQ(db.count("SELECT count(*) FROM companies WHERE id = ? AND name = 'Neue Firma'", {neu}), 1);
}

// A trashed "Alt GmbH" is not found, so the lookup creates a new company under the same key.
TEST_F(ContactsTest, ResolveIgnoresTrashedCompaniesAndChecksTheCaller) {
  const std::string alt = company(w, "Alt GmbH");
  // Run as the server, so that the trashing of the row is not subject to any user's policy.
  db.as_server([&](Context& ctx) { ctx.tx.query("UPDATE companies SET deleted_at = '2025-01-01T00:00:00.000000+00:00' WHERE id = ?", {alt}); });
  std::string neu = resolve(w, "alt gmbh");
  EXPECT_NE(neu, alt);
  // Restoring the old one now would make two live companies of one name: refused.
  auto dup = error_of([&] {
    db.as_user(kAnna, [&](Context& ctx) {
      data::update(ctx, db.table("companies"), testing::id_is(alt), {{"deleted_at", nullptr}});
    });
  });
  // 23505 is the SQLSTATE for a unique violation: the new live company already holds the key.
  EXPECT_EQ(dup.code, "23505");

  EXPECT_EQ(error_of([&] { resolve(w, "X", kOtto); }).status, 403);   // not a member
  // The guest is a member, yet creating needs an insert right; the next line shows that finding an
  // existing company needs only read access.
  EXPECT_EQ(error_of([&] { resolve(w, "Neu", kGast); }).status, 403);  // guest may not create
  EXPECT_EQ(resolve(w, "Alt GmbH", kGast), neu);                       // but finds
  // A workspace id that is not a UUID fails with 22P02 before any lookup; a missing workspace id
  // and a number as the name both answer 400.
  EXPECT_EQ(error_of([&] { call(kAnna, "resolve_company", {{"p_workspace_id", "x"}, {"p_name", "A"}}); }).code, "22P02");
  EXPECT_EQ(error_of([&] { call(kAnna, "resolve_company", {{"p_name", "A"}}); }).status, 400);
  EXPECT_EQ(error_of([&] { call(kAnna, "resolve_company", {{"p_workspace_id", w}, {"p_name", 5}}); }).status, 400);
}

// The key folds case and ignores surrounding spaces per workspace; a name that is blank fails a
// check constraint (23514).
TEST_F(ContactsTest, CompanyNamesAreUniquePerWorkspaceIgnoringCase) {
  company(w, "Acme");
  EXPECT_EQ(error_of([&] { company(w, " ACME "); }).code, "23505");
  EXPECT_NO_THROW(company(v, "acme"));  // other workspace
  EXPECT_EQ(error_of([&] { company(w, "   "); }).code, "23514");
}

// Three contacts point at "Weg GmbH", one of them trashed, and one contact points at "Bleibt
// GmbH".
TEST_F(ContactsTest, DeleteCompanyDetachesContactsAndTrashesIt) {
  const std::string firm = company(w, "Weg GmbH");
  const std::string other = company(w, "Bleibt GmbH");
  std::string a = contact(w, firm), b = contact(w, firm), gone = contact(w, firm, true), stay = contact(w, other);

  // The impact counts only the two live contacts; the trashed one is left out.
  EXPECT_EQ(call(kAnna, "company_impact", {{"p_id", firm}}),
            json::value(json::object{{"contacts", 2}, {"orders", 0}, {"threads", 0}}));
  // The guest may read but not delete; nothing changes.
  EXPECT_EQ(error_of([&] { call(kGast, "delete_company", {{"p_id", firm}}); }).status, 403);
  // Still 3, the trashed one included: the refused delete changed nothing.
  EXPECT_EQ(db.count("SELECT count(*) FROM contacts WHERE company_id = ?", {firm}), 3);

  json::value out = call(kAnna, "delete_company", {{"p_id", firm}});
  EXPECT_EQ(out, json::value(json::object{{"contacts", 2}, {"orders", 0}, {"threads", 0}}));
  // 0 shows that the trashed contact was detached too; gone exists only to create that row.
  EXPECT_EQ(db.count("SELECT count(*) FROM contacts WHERE company_id = ?", {firm}), 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM contacts WHERE id IN (?, ?, ?) AND deleted_at IS NULL", {a, b, stay}), 3);
  EXPECT_EQ(db.count("SELECT count(*) FROM contacts WHERE id = ? AND company_id = ?", {stay, other}), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM companies WHERE id = ? AND deleted_at IS NOT NULL", {firm}), 1);
  (void)gone;

  // Deleted already, unknown, or another workspace's company: 404, nothing touched.
  EXPECT_EQ(error_of([&] { call(kAnna, "delete_company", {{"p_id", firm}}); }).status, 404);
  const std::string fremd = company(v, "Fremd");
  contact(v, fremd);
  // V's company is invisible to Anna, so the answer is 404 and its contact keeps its link.
  EXPECT_EQ(error_of([&] { call(kAnna, "delete_company", {{"p_id", fremd}}); }).status, 404);
  EXPECT_EQ(db.count("SELECT count(*) FROM contacts WHERE company_id = ?", {fremd}), 1);
}

// A contact in W must not point at a company in V, which fails as a foreign-key violation (23503).
TEST_F(ContactsTest, ContactRowsAreCleanedAndStayInTheirWorkspace) {
  const std::string fremd = company(v, "Fremd");
  auto e = error_of([&] { contact(w, fremd); });
  EXPECT_EQ(e.code, "23503");

  json::object row = db.add("contacts", {{"workspace_id", w},
                                         {"first_name", "Eva"},
                                         {"email", ""},
                                         {"address", {{"street", "  "}, {"zip", " 12345 "}, {"city", ""}}},
                                         {"custom", nullptr}});
  // An empty email is stored as null, blank address fields are trimmed away, and a null custom
  // becomes an empty object.
  EXPECT_EQ(row.at("email"), json::value(nullptr));
  EXPECT_EQ(row.at("address"), json::value(json::object{{"zip", "12345"}}));
  EXPECT_EQ(row.at("custom"), json::value(json::object{}));
  json::object blank = db.add("contacts", {{"workspace_id", w}, {"address", {{"street", ""}, {"country", " "}}}});
  EXPECT_EQ(blank.at("address"), json::value(json::object{}));
  // An address that is a plain string and not an object fails the check constraint.
  EXPECT_EQ(error_of([&] { db.add("contacts", {{"workspace_id", w}, {"address", "Hauptstr. 1"}}); }).code, "23514");
}

TEST_F(ContactsTest, SearchFindsContactsByFullNameAndCompaniesByName) {
  const std::string firm = company(w, "Kontor AG");
  db.add("contacts", {{"workspace_id", w}, {"first_name", "Anna"}, {"last_name", "Muster"}, {"company_id", firm}});
  db.add("contacts", {{"workspace_id", w}, {"email", "anna@muster.de"}});
  db.add("contacts", {{"workspace_id", w}, {"first_name", "Anna"}, {"deleted_at", "2025-01-01T00:00:00.000000+00:00"}});
  // "anna mu" must match first and last name taken together; the trashed Anna and the contact that
  // has only an e-mail do not match.
  json::array hits = call(kAnna, "search", {{"p_workspace_id", w}, {"p_query", "anna mu"}}).as_array();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].at("entity_type"), "contact");
  EXPECT_EQ(hits[0].at("title"), "Anna Muster");
  EXPECT_EQ(hits[0].at("subtitle"), "Kontor AG");
  hits = call(kAnna, "search", {{"p_workspace_id", w}, {"p_query", "muster"}}).as_array();
  // "muster" finds one contact by its last name and the other by its e-mail address.
  EXPECT_EQ(hits.size(), 2u);  // by name and by e-mail
  hits = call(kAnna, "search", {{"p_workspace_id", w}, {"p_query", "kontor"}}).as_array();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].at("entity_type"), "company");
}

}  // namespace
}  // namespace kt::modules::contacts
