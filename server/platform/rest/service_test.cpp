// The REST service against a real SQLite database with the real tenant tables and a small CRM
// schema: companies ← contacts ← deals, notes with two links to contacts (ambiguous embed), a
// server-only table and a hidden column.
#include "platform/rest/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/access/memberships.hpp"
#include "platform/access/policies.hpp"
#include "platform/access/schema.hpp"
#include "platform/core/migrate.hpp"
#include "platform/data/rows.hpp"
#include "modules/workspace/test_fixture.hpp"

namespace kt::rest {
namespace {

namespace json = boost::json;
using catalog::Column;
using catalog::col;
using catalog::Default;
using catalog::Type;

// Two workspaces. The seeded users belong only to W1, so W2's rows check that policies hide other
// tenants.
constexpr const char* W1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* W2 = "22222222-2222-4222-8222-222222222222";
// The member role may read and write, the guest role may only view, and the stranger has no
// membership at all.
constexpr const char* U_MEMBER = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* U_GUEST = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* U_STRANGER = "aaaaaaaa-0000-4000-8000-000000000003";
// Acme and Beta belong to W1, CO_W2 to W2.
constexpr const char* CO_ACME = "c0000000-0000-4000-8000-000000000001";
constexpr const char* CO_BETA = "c0000000-0000-4000-8000-000000000002";
constexpr const char* CO_W2 = "c0000000-0000-4000-8000-000000000003";
// Three W1 contacts and one in W2. Carl has no company, no n and no tags, which the null tests
// rely on.
constexpr const char* P_ANNA = "d0000000-0000-4000-8000-000000000001";
constexpr const char* P_BERT = "d0000000-0000-4000-8000-000000000002";
constexpr const char* P_CARL = "d0000000-0000-4000-8000-000000000003";
constexpr const char* P_W2 = "d0000000-0000-4000-8000-000000000004";


// Registers five test tables, one migration that creates them, and three procedures onto a
// registry that already holds the tenant schema.
void add_schema(Registry& reg) {
  {
    catalog::Table t;
    t.name = "companies";
    t.module = "test";
    t.columns = {col("id", Type::uuid, false, Default::gen_uuid()), col("workspace_id", Type::uuid, false),
                 col("name", Type::text, false),  col("meta", Type::json),
                 col("active", Type::boolean, false, Default::of(true)),
                 col("created_at", Type::timestamp, false, Default::current_time()), col("secret", Type::text)};
    // secret, the last column, is hidden: the tests show it cannot be selected or filtered, and *
    // leaves it out.
    t.columns.back().hidden = true;
    t.foreign_keys = {{"companies_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade}};
    // The (workspace_id, name) unique key drives the duplicate 409 and the upsert on_conflict
    // tests.
    t.uniques = {{"companies_workspace_id_name_key", {"workspace_id", "name"}, ""}};
    t.policy = access::workspace_rows("crm");
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "contacts";
    t.module = "test";
    t.columns = {col("id", Type::uuid, false, Default::gen_uuid()), col("workspace_id", Type::uuid, false),
                 col("name", Type::text, false), col("email", Type::text), col("company_id", Type::uuid),
                 col("n", Type::integer), col("tags", Type::json), col("birthday", Type::date),
                 col("kind", Type::text, false, Default::of("lead"))};
    t.foreign_keys = {{"contacts_company_id_fkey", "company_id", "companies", "id", catalog::OnDelete::set_null}};
    t.policy = access::workspace_rows("crm");
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "deals";
    t.module = "test";
    t.columns = {col("id", Type::uuid, false, Default::gen_uuid()), col("contact_id", Type::uuid, false),
                 col("title", Type::text, false), col("amount_cents", Type::integer),
                 col("status", Type::text, false, Default::of("open")), col("rate", Type::decimal)};
    t.foreign_keys = {{"deals_contact_id_fkey", "contact_id", "contacts", "id", catalog::OnDelete::cascade}};
    // deals have no workspace column; their access follows contact_id to the contacts row's
    // policy.
    t.policy = access::parent_rows("contact_id", "contacts", &reg.catalog);
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "notes";
    t.module = "test";
    t.columns = {col("id", Type::uuid, false, Default::gen_uuid()), col("workspace_id", Type::uuid, false),
                 col("author_id", Type::uuid), col("about_id", Type::uuid), col("body", Type::text)};
    // Two foreign keys to contacts make an unhinted notes embed ambiguous, giving 300 PGRST201.
    t.foreign_keys = {{"notes_author_id_fkey", "author_id", "contacts", "id", catalog::OnDelete::cascade},
                      {"notes_about_id_fkey", "about_id", "contacts", "id", catalog::OnDelete::cascade}};
    t.policy = access::workspace_rows("crm");
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "vault";
    t.module = "test";
    t.columns = {col("id", Type::uuid, false, Default::gen_uuid()), col("data", Type::text)};
    // vault is server-only, so REST treats it as a missing table and refuses to embed it.
    t.server_only = true;
    t.policy = access::server_only();
    reg.table(std::move(t));
  }
  reg.migration(Migration{"test", 1, "crm", [](const catalog::Catalog& cat, const db::Dialect& d) {
                            return std::vector<MigrationStep>{
                                steps::create_table(cat, d, "companies", 1), steps::create_table(cat, d, "contacts", 1),
                                steps::create_table(cat, d, "deals", 1), steps::create_table(cat, d, "notes", 1),
                                steps::create_table(cat, d, "vault", 1)};
                          }});
  // Going by the service's checks, the first flag is write and the second allow_anonymous, so
  // add_numbers is read-only and open to anonymous callers.
  reg.procedure(Procedure{"add_numbers",
                          [](Context&, const json::object& a) -> json::value {
                            return a.at("a").to_number<std::int64_t>() + a.at("b").to_number<std::int64_t>();
                          },
                          false, true});
  reg.procedure(Procedure{"my_companies",
                          [](Context& ctx, const json::object&) -> json::value {
                            // Reads W1 with raw SQL, outside any policy, ordered by name: Acme,
                            // then Beta.
                            auto r = ctx.tx.query(
                                "SELECT id FROM companies WHERE workspace_id = ? ORDER BY name", {std::string(W1)});
                            json::array out;
                            for (auto& row : r.rows) out.push_back(json::object{{"id", std::get<std::string>(row[0])}});
                            return out;
                          },
                          false, false});
  reg.procedure(Procedure{"rename_company",
                          [](Context& ctx, const json::object& a) -> json::value {
                            auto t = ctx.catalog.find("companies");
                            // Updates through the data layer, so a change is recorded. With
                            // p_fail, the throw that follows aborts the transaction and nothing is
                            // published.
                            auto rows = data::update(ctx, *t,
                                                     catalog::Predicate{"t.id = ?", {std::string(a.at("p_id").as_string())}},
                                                     json::object{{"name", a.at("p_name")}});
                            if (a.contains("p_fail")) throw ApiError(400, "P0001", "refused");
                            return json::value(std::int64_t(rows.size()));
                          },
                          true, false});
}

// A copy of a response, detached from the service, for the tests to inspect.
struct Resp {
  int status = 0;
  std::string body;
  std::vector<http::Header> headers;
  // An empty body gives a null value, so code() on a 204 returns "".
  json::value json() const { return body.empty() ? json::value() : json::parse(body); }
  // Header names are compared case-insensitively, so "content-range" matches however the service
  // spelled it.
  std::string header(std::string_view n) const {
    for (auto& h : headers)
      if (h.name.size() == n.size() && std::equal(h.name.begin(), h.name.end(), n.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return h.value;
    return {};
  }
  // Returns "" whenever the body is not a JSON object with a code.
  std::string code() const {
    auto v = json();
    return v.is_object() && v.as_object().contains("code") ? std::string(v.at("code").as_string()) : "";
  }
};

class RestTest : public ::testing::Test {
 protected:
  // Reassigned in each SetUp from the test's name, so every test gets its own database folder.
  static inline std::filesystem::path dir;
  std::unique_ptr<db::Engine> engine;
  Registry reg;
  changes::Bus bus;
  std::unique_ptr<Service> svc;
  // Counts change events published on the bus; the write tests compare it before and after a
  // request.
  std::atomic<int> events{0};

  void SetUp() override {
    // The process id plus the test name keep parallel processes and successive tests apart.
    dir = std::filesystem::temp_directory_path() /
          ("kt_rest_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    access::register_schema(reg);
    add_schema(reg);
    engine = db::open_sqlite(dir / "t.db");
    migrate(*engine, reg);
    seed();
    // Subscribed after seeding, so only events from requests are counted.
    bus.subscribe([this](const std::vector<changes::Change>& cs) { events += int(cs.size()); });
    // The caller comes from x-user. "bad" throws the 401 an expired token would. A missing header
    // leaves a default Caller, which the tests treat as anonymous. Any other value becomes a user
    // with that id.
    svc = std::make_unique<Service>(
        *engine, reg,
        [](const http::Request& r) {
          access::Caller c;
          auto u = r.header("x-user");
          if (u == "bad") throw ApiError(401, "PGRST301", "JWT expired");
          if (!u.empty()) {
            c.kind = access::Caller::user;
            c.user_id = std::string(u);
          }
          return c;
        },
        bus);
  }
  void TearDown() override {
    svc.reset();
    engine->close();
    engine.reset();
    std::filesystem::remove_all(dir);
  }

  // Runs one statement in its own write transaction, outside the service, so no policies or events
  // apply.
  void sql(const std::string& s, db::Params p = {}) {
    db::with_transaction(*engine, true, [&](db::Connection& c) { c.query(s, p); });
  }

  void seed() {
    const std::string ts = "2024-01-01T00:00:00.000000+00:00";
    // Inserts W1 and W2 with every column the tenant table requires; their slugs are w1 and w2.
    for (auto [id, slug] : {std::pair{W1, "w1"}, std::pair{W2, "w2"}})
      sql("INSERT INTO workspaces (id,name,slug,kind,modules,settings,company,mail_auto_classify,small_business,"
          "created_at) VALUES (?,?,?,'blank','{}','{}','{}',0,0,?)",
          {std::string(id), std::string(slug), std::string(slug), ts});
    int i = 0;
    // Membership ids end in 1 and 2 through ++i; both memberships are active in W1.
    for (auto [u, role] : {std::pair{U_MEMBER, access::kMemberRoleId}, std::pair{U_GUEST, access::kGuestRoleId}})
      sql("INSERT INTO workspace_members (id,workspace_id,user_id,role_id,status,created_at) VALUES (?,?,?,?,'active',?)",
          {"e0000000-0000-4000-8000-00000000000" + std::to_string(++i), std::string(W1), std::string(u),
           std::string(role), ts});
    auto company = [&](const char* id, const char* ws, const char* name, const char* meta, int active) {
      sql("INSERT INTO companies (id,workspace_id,name,meta,active,created_at,secret) VALUES (?,?,?,?,?,?,'s3cret')",
          {std::string(id), std::string(ws), std::string(name), meta ? db::Value(std::string(meta)) : db::Value(),
           std::int64_t(active), ts});
    };
    // Acme's meta nests size.n = 5 for the JSON path test, and Beta is inactive; every company
    // gets the same secret.
    company(CO_ACME, W1, "Acme", R"({"kind":"gmbh","size":{"n":5}})", 1);
    company(CO_BETA, W1, "Beta", R"({"kind":"ag"})", 0);
    company(CO_W2, W2, "Other", nullptr, 1);
    auto contact = [&](const char* id, const char* ws, const char* name, const char* email, const char* co,
                       std::optional<int> n, const char* tags) {
      sql("INSERT INTO contacts (id,workspace_id,name,email,company_id,n,tags,kind) VALUES (?,?,?,?,?,?,?,'lead')",
          {std::string(id), std::string(ws), std::string(name), email ? db::Value(std::string(email)) : db::Value(),
           co ? db::Value(std::string(co)) : db::Value(), n ? db::Value(std::int64_t(*n)) : db::Value(),
           tags ? db::Value(std::string(tags)) : db::Value()});
    };
    contact(P_ANNA, W1, "Anna Müller", "anna@x.de", CO_ACME, 1, R"(["vip","b"])");
    contact(P_BERT, W1, "Bert", nullptr, CO_ACME, 5, R"(["b"])");
    contact(P_CARL, W1, "Carl (x), Jr.", "carl@y.de", nullptr, std::nullopt, nullptr);
    contact(P_W2, W2, "Wanda", nullptr, CO_W2, 2, nullptr);
    int k = 0;
    // Deal ids end in 1 to 5 in insertion order. Rates are stored as decimal strings, and "10" and
    // "10.00" compare equal in the decimal tests.
    auto deal = [&](const char* contact_id, const char* title, int cents, const char* status, const char* rate) {
      sql("INSERT INTO deals (id,contact_id,title,amount_cents,status,rate) VALUES (?,?,?,?,?,?)",
          {"f0000000-0000-4000-8000-00000000000" + std::to_string(++k), std::string(contact_id), std::string(title),
           std::int64_t(cents), std::string(status), rate ? db::Value(std::string(rate)) : db::Value()});
    };
    deal(P_ANNA, "a1", 100, "open", "9.5");
    deal(P_ANNA, "a2", 200, "won", "10");
    deal(P_ANNA, "a3", 300, "open", "2.25");
    deal(P_BERT, "b1", 50, "lost", "10.00");
    deal(P_W2, "w1", 999, "open", nullptr);
    // One note, written by Anna and about Bert, so the about_id hint attaches it to Bert and not
    // to Anna.
    sql("INSERT INTO notes (id,workspace_id,author_id,about_id,body) VALUES (?,?,?,?,'hi')",
        {std::string("b0000000-0000-4000-8000-000000000001"), std::string(W1), std::string(P_ANNA), std::string(P_BERT)});
  }

  // Splits target at the first '?' into path and query. The query stays percent-encoded, and the
  // default header makes the caller the member.
  Resp call(std::string method, std::string target, std::string body = "",
            std::vector<http::Header> headers = {{"x-user", U_MEMBER}}) {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    r.raw_path = r.path;
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.headers = std::move(headers);
    r.body = std::move(body);
    auto resp = svc->handle(r);
    return Resp{resp.status, resp.body, resp.headers};
  }
  Resp get(std::string target, std::vector<http::Header> headers = {{"x-user", U_MEMBER}}) {
    return call("GET", std::move(target), "", std::move(headers));
  }
  // Joins one string field of each array element with commas; an empty array gives "".
  std::string names(const json::value& arr, std::string_view key = "name") {
    std::string s;
    for (auto& v : arr.as_array()) s += (s.empty() ? "" : ",") + std::string(v.at(key).as_string());
    return s;
  }
};

TEST_F(RestTest, FiltersOrderAndPaging) {
  struct Case {
    std::string query, names;
  };
  // Each case lists the expected names in response order, and "!" marks a query that must fail
  // with 400. The cases cover percent-encoded non-ASCII in like/ilike, in-lists whose quoted
  // values hold commas and parentheses, nested or/and, not.or, JSON containment and null ordering.
  // The case name=in.() matches nothing.
  const Case cases[] = {
      {"select=name&order=name.asc", "Anna Müller,Bert,Carl (x), Jr."},
      {"select=name&name=ilike.*m%C3%9CLLER*", "Anna Müller"},
      {"select=name&name=ilike.%25nna+M%C3%BC%25", "Anna Müller"},
      {"select=name&name=like.B*", "Bert"},
      {"select=name&n=gt.1&n=lt.9", "Bert"},
      {"select=name&n=gte.1&order=n.desc", "Bert,Anna Müller"},
      {"select=name&n=neq.5", "Anna Müller"},
      {"select=name&email=is.null&order=name", "Bert"},
      {"select=name&email=not.is.null&order=name", "Anna Müller,Carl (x), Jr."},
      {"select=name&name=in.%28Bert%2C%22Carl+%28x%29%2C+Jr.%22%29&order=name", "Bert,Carl (x), Jr."},
      {"select=name&name=not.in.%28Bert%29&order=name", "Anna Müller,Carl (x), Jr."},
      {"select=name&name=in.%28%29", ""},
      {"select=name&or=%28n.eq.1%2Cemail.like.carl*%29&order=name", "Anna Müller,Carl (x), Jr."},
      {"select=name&or=%28n.eq.5%2Cand%28n.eq.1%2Cemail.eq.anna%40x.de%29%29&order=name", "Anna Müller,Bert"},
      {"select=name&not.or=%28n.eq.5%2Cn.is.null%29", "Anna Müller"},
      {"select=name&tags=cs.%5B%22vip%22%5D", "Anna Müller"},
      {"select=name&tags=cs.%5B%22b%22%5D&order=name", "Anna Müller,Bert"},
      {"select=name&order=n.desc.nullslast", "Bert,Anna Müller,Carl (x), Jr."},
      {"select=name&order=n.asc.nullsfirst", "Carl (x), Jr.,Anna Müller,Bert"},
      {"select=name&order=name&limit=1&offset=1", "Bert"},
      {"select=name&company_id=eq." + std::string(CO_ACME) + "&order=name", "Anna Müller,Bert"},
      {"select=name&companies.name=eq.Acme&companies=not.is.null&select=name,companies()", "!"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/rest/v1/contacts?" + c.query);
    if (c.names == "!") {
      EXPECT_EQ(r.status, 400);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(names(r.json()), c.names);
  }
}

TEST_F(RestTest, OrderedPagesKeepPolicyOrderAndEmbeds) {
  struct Case {
    std::string path, names, key;
  };
  // Policies, inner embeds and embed null tests filter before the page is cut, so limit and offset
  // never count rows the member cannot see.
  const Case cases[] = {
      // Rows of another workspace never take a slot of the page.
      {"contacts?select=name&order=name.desc&limit=1", "Carl (x), Jr.", "name"},
      {"deals?select=title&order=title.desc&limit=1", "b1", "title"},
      // NULLs first when descending, last when ascending, also when paged.
      {"contacts?select=name&order=n.desc&limit=2", "Carl (x), Jr.,Bert", "name"},
      {"contacts?select=name&order=n.asc&limit=2&offset=1", "Bert,Carl (x), Jr.", "name"},
      {"deals?select=title&order=status,title.desc&limit=3", "b1,a3,a1", "title"},
      // Inner embeds and embed null tests decide which rows fill the page.
      {"contacts?select=name,deals!inner(title)&deals.status=eq.lost&order=name&limit=5", "Bert", "name"},
      {"contacts?select=name,companies()&companies=is.null&order=name.desc&limit=2", "Carl (x), Jr.", "name"},
      {"contacts?select=name&order=name&offset=5&limit=2", "", "name"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get("/rest/v1/" + c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(names(r.json(), c.key), c.names);
  }
  // The member's deals by title descending are b1, a3, a2, a1. Offset 1 with limit 2 gives a3 and
  // a2, and with the count that means 206 and "1-2/4".
  auto page = get("/rest/v1/deals?select=title,contacts(name,firma:companies(name))&order=title.desc&limit=2&offset=1",
                  {{"x-user", U_MEMBER}, {"prefer", "count=exact"}});
  ASSERT_EQ(page.status, 206) << page.body;
  EXPECT_EQ(page.header("content-range"), "1-2/4");
  auto a = page.json().as_array();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].at("title"), "a3");
  EXPECT_EQ(a[1].at("title"), "a2");
  // To-one embeds come back as objects, here nested two levels from contacts to companies under
  // the alias firma.
  EXPECT_EQ(a[1].at("contacts").at("name"), "Anna Müller");
  EXPECT_EQ(a[1].at("contacts").at("firma").at("name"), "Acme");
}

TEST_F(RestTest, JsonPathsAndTypedValues) {
  // -> keeps the value as JSON and ->> turns it into text. The filter meta->>kind=eq.gmbh matches
  // Acme only.
  auto r = get("/rest/v1/companies?select=name,kind:meta->>kind,size:meta->size,active,meta,created_at"
               "&meta->>kind=eq.gmbh");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = r.json().as_array().at(0).as_object();
  EXPECT_EQ(v.at("kind"), "gmbh");
  EXPECT_TRUE(v.at("size").is_object()) << r.body;  // -> keeps JSON
  EXPECT_EQ(v.at("size").at("n"), 5);
  EXPECT_EQ(v.at("active"), true);
  EXPECT_TRUE(v.at("meta").is_object());  // json columns are nested, never strings
  // Stored with microseconds, returned without fractional seconds.
  EXPECT_EQ(v.at("created_at"), "2024-01-01T00:00:00+00:00");
  EXPECT_FALSE(v.contains("secret"));

  auto star = get("/rest/v1/companies?id=eq." + std::string(CO_BETA));
  ASSERT_EQ(star.status, 200);
  auto row = star.json().as_array().at(0).as_object();
  EXPECT_EQ(row.at("active"), false);
  EXPECT_FALSE(row.contains("secret"));
  // Six of the seven columns: * leaves out the hidden secret.
  EXPECT_EQ(row.size(), 6u);
}

TEST_F(RestTest, DecimalsCompareAndSortByValue) {
  struct Case {
    std::string query, titles;
  };
  // The cases compare and sort rates by numeric value: gt.9 keeps 10 (a2), 10.00 (b1) and 9.5
  // (a1), and title breaks the tie at 10. Ascending order is 2.25, 9.5, 10, 10.00, that is a3, a1,
  // a2, b1.
  const Case cases[] = {
      {"rate=gt.9&order=rate.desc,title", "a2,b1,a1"},
      {"rate=eq.10&order=title", "a2,b1"},
      {"rate=in.%2810.0%2C2.25%29&order=title", "a2,a3,b1"},
      {"order=rate,title", "a3,a1,a2,b1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/rest/v1/deals?select=title,rate&" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(names(r.json(), "title"), c.titles);
  }
  auto r = get("/rest/v1/deals?select=rate&title=eq.a1");
  EXPECT_TRUE(r.json().at(0).at("rate").is_number()) << r.body;
  // A non-numeric operand for a decimal column gives 22P02.
  EXPECT_EQ(get("/rest/v1/deals?rate=eq.abc").code(), "22P02");
}

TEST_F(RestTest, EmbedsInBothDirections) {
  auto r = get(
      "/rest/v1/contacts?select=name,firma:companies(name),deals(title,amount_cents)&deals.order=title.desc"
      "&order=name");
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = r.json().as_array();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].at("firma").at("name"), "Acme");
  // deals.order sorts inside each parent's list, so Anna's deals read a3, a2, a1.
  EXPECT_EQ(names(a[0].at("deals"), "title"), "a3,a2,a1");
  EXPECT_EQ(a[0].at("deals").at(0).at("amount_cents"), 300);
  EXPECT_TRUE(a[2].at("firma").is_null());           // many-to-one without a row → null
  EXPECT_TRUE(a[2].at("deals").as_array().empty());  // one-to-many without rows → []

  // Embedded filters shrink the list only; !inner drops parents without a match.
  auto f = get("/rest/v1/contacts?select=name,deals(title)&deals.status=eq.open&order=name");
  ASSERT_EQ(f.status, 200) << f.body;
  // A filter on a plain embed keeps all three parents. Bert's list is empty because his only deal
  // is lost.
  EXPECT_EQ(f.json().as_array().size(), 3u);
  EXPECT_EQ(names(f.json().at(0).at("deals"), "title"), "a1,a3");
  EXPECT_TRUE(f.json().at(1).at("deals").as_array().empty());

  auto inner = get("/rest/v1/contacts?select=name,deals!inner(title)&deals.status=eq.lost");
  ASSERT_EQ(inner.status, 200) << inner.body;
  EXPECT_EQ(names(inner.json()), "Bert");

  // Embedded limit and offset apply per parent: Anna's titles a1, a2, a3 page down to a2.
  auto lim = get("/rest/v1/contacts?select=name,deals(title)&deals.order=title&deals.limit=1&deals.offset=1&name=eq.Anna+M%C3%BCller");
  ASSERT_EQ(lim.status, 200) << lim.body;
  EXPECT_EQ(names(lim.json().at(0).at("deals"), "title"), "a2");

  // Nested: deals → contact → company, and companies → contacts → deals.
  auto nested = get("/rest/v1/deals?select=title,contacts(name,companies(name))&title=eq.b1");
  ASSERT_EQ(nested.status, 200) << nested.body;
  EXPECT_EQ(nested.json().at(0).at("contacts").at("companies").at("name"), "Acme");
  // contacts.deals.status filters at the grandchild level, so the first contact's deal list keeps
  // only the won deal.
  auto down = get("/rest/v1/companies?select=name,contacts(name,deals(title))&contacts.deals.status=eq.won&name=eq.Acme");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.json().at(0).at("contacts").at(0).at("deals").as_array().size(), 1u);

  // Null tests on embeds: anti-join and semi-join.
  auto anti = get("/rest/v1/contacts?select=name,companies()&companies=is.null");
  // companies=is.null on an empty embed keeps only contacts without a company, which is Carl.
  EXPECT_EQ(names(anti.json()), "Carl (x), Jr.");

  // Hints pick one of two links; the embedded table's policy applies as well.
  auto hinted = get("/rest/v1/contacts?select=name,notes!notes_about_id_fkey(body)&order=name");
  ASSERT_EQ(hinted.status, 200) << hinted.body;
  EXPECT_EQ(hinted.json().at(1).at("notes").as_array().size(), 1u);
  EXPECT_EQ(hinted.json().at(0).at("notes").as_array().size(), 0u);

  // Spread of a to-one embed.
  auto spread = get("/rest/v1/contacts?select=name,...companies(company:name)&name=eq.Bert");
  ASSERT_EQ(spread.status, 200) << spread.body;
  EXPECT_EQ(spread.json().at(0).at("company"), "Acme");
}

TEST_F(RestTest, PoliciesApplyToEveryTable) {
  // Workspace 2's rows never show up, neither at top level nor embedded.
  auto r = get("/rest/v1/deals?select=title&order=title");
  EXPECT_EQ(names(r.json(), "title"), "a1,a2,a3,b1");
  auto stranger = get("/rest/v1/contacts", {{"x-user", U_STRANGER}});
  ASSERT_EQ(stranger.status, 200);
  EXPECT_TRUE(stranger.json().as_array().empty());
  // Anonymous reads succeed with an empty result rather than an error.
  auto anon = get("/rest/v1/contacts", {});
  ASSERT_EQ(anon.status, 200);
  EXPECT_TRUE(anon.json().as_array().empty());
  auto expired = get("/rest/v1/contacts", {{"x-user", "bad"}});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.code(), "PGRST301");
}

TEST_F(RestTest, BadRequestsGiveProtocolErrors) {
  struct Case {
    std::string method, target;
    int status;
    std::string code;
  };
  // The cases cover unknown and server-only tables, bad path shapes, unknown and hidden columns,
  // embeds of unlinked or server-only tables, ambiguous embeds, bad values, bad operators and
  // grammar, embed limits without an embed, containment type mismatches, unsupported methods and
  // unknown procedures.
  const Case cases[] = {
      {"GET", "/rest/v1/nope", 404, "PGRST205"},
      {"GET", "/rest/v1/vault", 404, "PGRST205"},
      {"GET", "/rest/v1/", 404, "PGRST125"},
      {"GET", "/rest/v1/contacts/x", 404, "PGRST125"},
      {"GET", "/rest/v1/contacts?select=nope", 400, "42703"},
      {"GET", "/rest/v1/companies?select=secret", 400, "42703"},
      {"GET", "/rest/v1/companies?secret=eq.x", 400, "42703"},
      {"GET", "/rest/v1/contacts?order=nope", 400, "42703"},
      {"GET", "/rest/v1/contacts?select=*,vault(*)", 400, "PGRST200"},
      {"GET", "/rest/v1/contacts?select=*,workspaces(*)", 400, "PGRST200"},
      {"GET", "/rest/v1/contacts?select=*,notes(*)", 300, "PGRST201"},
      {"GET", "/rest/v1/contacts?id=eq.xyz", 400, "22P02"},
      {"GET", "/rest/v1/contacts?birthday=eq.2024-13-45", 400, "22P02"},
      {"GET", "/rest/v1/contacts?n=eq.abc", 400, "22P02"},
      {"GET", "/rest/v1/contacts?n=zz.1", 400, "PGRST100"},
      {"GET", "/rest/v1/contacts?select=a(", 400, "PGRST100"},
      {"GET", "/rest/v1/contacts?limit=-3", 400, "PGRST100"},
      {"GET", "/rest/v1/contacts?deals.limit=1", 400, "PGRST108"},
      {"GET", "/rest/v1/contacts?tags=cs.%7Ba%2Cb%7D", 400, "22P02"},
      {"GET", "/rest/v1/contacts?name=cs.%5B%5D", 400, "42883"},
      {"PUT", "/rest/v1/contacts", 405, "PGRST117"},
      {"POST", "/rest/v1/rpc/nope", 404, "PGRST202"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    ASSERT_TRUE(r.json().is_object()) << r.body;
    EXPECT_EQ(r.code(), c.code);
    auto o = r.json().as_object();
    // Every error body carries all four keys.
    EXPECT_TRUE(o.contains("message") && o.contains("details") && o.contains("hint"));
  }
  auto amb = get("/rest/v1/contacts?select=*,notes(*)");
  // The details of the ambiguous embed arrive as a parsed array of the two candidate links.
  ASSERT_TRUE(amb.json().at("details").is_array());
  EXPECT_EQ(amb.json().at("details").as_array().size(), 2u);
  auto missing = get("/rest/v1/nope");
  EXPECT_EQ(missing.json().at("message"), "Could not find the table 'public.nope' in the schema cache");
  // A non-public profile header gives 406 before the caller is even resolved.
  auto prof = get("/rest/v1/contacts", {{"accept-profile", "private"}});
  EXPECT_EQ(prof.status, 406);
  EXPECT_EQ(prof.code(), "PGRST106");
}

TEST_F(RestTest, CountsRangesAndSingle) {
  // HEAD with limit=2 and a count gives 206, an empty body and "0-1/3".
  auto h = call("HEAD", "/rest/v1/contacts?select=*&limit=2", "", {{"x-user", U_MEMBER}, {"prefer", "count=exact"}});
  EXPECT_EQ(h.status, 206);
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(h.header("content-range"), "0-1/3");
  auto all = get("/rest/v1/contacts?select=id", {{"x-user", U_MEMBER}, {"prefer", "count=exact"}});
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.header("content-range"), "0-2/3");
  auto none = call("HEAD", "/rest/v1/contacts?n=eq.42", "", {{"x-user", U_MEMBER}, {"prefer", "count=exact"}});
  EXPECT_EQ(none.header("content-range"), "*/0");
  // The inner embed lowers the count, since only Anna and Bert have deals.
  auto inner = get("/rest/v1/contacts?select=id,deals!inner(id)", {{"x-user", U_MEMBER}, {"prefer", "count=exact"}});
  EXPECT_EQ(inner.header("content-range"), "0-1/2");
  auto nocount = get("/rest/v1/contacts?select=id");
  // Without a count preference the total is "*".
  EXPECT_EQ(nocount.header("content-range"), "0-2/*");
  // Range 1-1 means offset 1 and limit 1, which returns only Bert.
  auto range = get("/rest/v1/contacts?select=name&order=name", {{"x-user", U_MEMBER}, {"range", "1-1"}});
  EXPECT_EQ(names(range.json()), "Bert");

  const std::string obj = "application/vnd.pgrst.object+json";
  auto one = get("/rest/v1/contacts?select=name&name=eq.Bert", {{"x-user", U_MEMBER}, {"accept", obj}});
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.json().at("name"), "Bert");
  // Zero rows and three rows both give 406, and details names the actual count.
  for (std::string q : {"name=eq.Nobody", "select=name"}) {
    auto bad = get("/rest/v1/contacts?" + q, {{"x-user", U_MEMBER}, {"accept", obj}});
    EXPECT_EQ(bad.status, 406);
    EXPECT_EQ(bad.code(), "PGRST116");
    EXPECT_NE(std::string(bad.json().at("details").as_string()).find(q[0] == 'n' ? "0 rows" : "3 rows"),
              std::string::npos);
  }
}

TEST_F(RestTest, InsertReturnsWhatWasAskedFor) {
  auto plain = call("POST", "/rest/v1/contacts",
                    R"({"workspace_id":")" + std::string(W1) + R"(","name":"Dora","company_id":")" + CO_BETA + "\"}");
  // Without a Prefer header the insert answers 201 with an empty body and publishes one event.
  EXPECT_EQ(plain.status, 201) << plain.body;
  EXPECT_TRUE(plain.body.empty());
  EXPECT_EQ(events.load(), 1);

  auto rep = call("POST", "/rest/v1/contacts?select=name,kind,firma:companies(name)",
                  R"({"workspace_id":")" + std::string(W1) + R"(","name":"Emil","company_id":")" + CO_ACME + "\"}",
                  {{"x-user", U_MEMBER}, {"prefer", "return=representation"}});
  ASSERT_EQ(rep.status, 201) << rep.body;
  EXPECT_EQ(rep.json().at(0).at("firma").at("name"), "Acme");
  // kind took its default "lead", since the body left it out.
  EXPECT_EQ(rep.json().at(0).at("kind"), "lead");  // default for an absent key

  // Bulk with columns=: a key missing in an element is NULL, or the default with missing=default.
  std::string bulk = R"([{"workspace_id":")" + std::string(W1) + R"(","name":"F1","email":"f@x"},{"workspace_id":")" +
                     W1 + R"(","name":"F2","kind":"client"}])";
  // columns= names n and email. F2 has no email, so it stays null, and the rows come back in
  // request order.
  auto nulls = call("POST", "/rest/v1/contacts?columns=%22workspace_id%22%2C%22name%22%2C%22email%22%2C%22n%22&select=name,n,email",
                    bulk, {{"x-user", U_MEMBER}, {"prefer", "return=representation"}});
  ASSERT_EQ(nulls.status, 201) << nulls.body;
  EXPECT_EQ(names(nulls.json()), "F1,F2");  // order of the request
  EXPECT_TRUE(nulls.json().at(1).at("email").is_null());
  // With missing=default, F1's missing kind takes "lead", while F2 keeps "client".
  auto defaults = call("POST", "/rest/v1/contacts?columns=%22workspace_id%22%2C%22name%22%2C%22kind%22&select=kind",
                       bulk, {{"x-user", U_MEMBER}, {"prefer", "return=representation, missing=default"}});
  ASSERT_EQ(defaults.status, 201) << defaults.body;
  EXPECT_EQ(defaults.json().at(0).at("kind"), "lead");
  EXPECT_EQ(defaults.json().at(1).at("kind"), "client");

  const std::string obj = "application/vnd.pgrst.object+json";
  auto single = call("POST", "/rest/v1/contacts?select=name",
                     R"({"workspace_id":")" + std::string(W1) + R"(","name":"G"})",
                     {{"x-user", U_MEMBER}, {"prefer", "return=representation"}, {"accept", obj}});
  // A single-object insert still answers 201, now with a bare object.
  ASSERT_EQ(single.status, 201);
  EXPECT_EQ(single.json().at("name"), "G");
}

TEST_F(RestTest, InsertErrors) {
  std::string row = R"({"workspace_id":")" + std::string(W1) + R"(","name":"X"})";
  struct Case {
    std::string body;
    std::string user;
    int status;
    std::string code;
  };
  // The cases show the guest role's 403, the 401 for an anonymous 42501, a foreign workspace,
  // malformed bodies, an unknown column (PGRST204), a bad uuid and a missing required name
  // (23502).
  const Case cases[] = {
      {row, U_GUEST, 403, "42501"},      // the role may only view
      {row, "", 401, "42501"},           // anonymous
      {R"({"workspace_id":")" + std::string(W2) + R"(","name":"X"})", U_MEMBER, 403, "42501"},
      {"{not json", U_MEMBER, 400, "PGRST102"},
      {"", U_MEMBER, 400, "PGRST102"},
      {"42", U_MEMBER, 400, "PGRST102"},
      {"[1]", U_MEMBER, 400, "PGRST102"},
      {R"({"workspace_id":")" + std::string(W1) + R"(","nope":1})", U_MEMBER, 400, "PGRST204"},
      {R"({"workspace_id":")" + std::string(W1) + R"(","name":"X","id":"not-a-uuid"})", U_MEMBER, 400, "22P02"},
      {R"({"workspace_id":")" + std::string(W1) + R"("})", U_MEMBER, 400, "23502"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body + " as " + c.user);
    std::vector<http::Header> h;
    if (!c.user.empty()) h.push_back({"x-user", c.user});
    auto r = call("POST", "/rest/v1/contacts", c.body, h);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code) << r.body;
  }
  // None of the failed inserts published an event.
  EXPECT_EQ(events.load(), 0);
  auto dup = call("POST", "/rest/v1/companies", R"({"workspace_id":")" + std::string(W1) + R"(","name":"Acme"})");
  // Breaking the (workspace_id, name) unique key gives 409 23505.
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.code(), "23505");
}

TEST_F(RestTest, Upsert) {
  std::string body = R"([{"workspace_id":")" + std::string(W1) + R"(","name":"Acme","meta":{"v":2}},{"workspace_id":")" +
                     W1 + R"(","name":"Neu","meta":{"v":3}}])";
  // Acme already exists and Neu is new. Merging updates Acme's meta to v=2, inserts Neu, and
  // returns both.
  auto merge = call("POST", "/rest/v1/companies?on_conflict=workspace_id%2Cname&select=name,meta&columns=%22workspace_id%22%2C%22name%22%2C%22meta%22",
                    body, {{"x-user", U_MEMBER}, {"prefer", "resolution=merge-duplicates, return=representation"}});
  ASSERT_EQ(merge.status, 201) << merge.body;
  EXPECT_EQ(merge.json().as_array().size(), 2u);
  auto acme = get("/rest/v1/companies?select=meta&name=eq.Acme");
  EXPECT_EQ(acme.json().at(0).at("meta").at("v"), 2);

  std::string again = R"({"workspace_id":")" + std::string(W1) + R"(","name":"Acme","meta":{"v":9}})";
  // ignore-duplicates skips Acme: no row comes back and its meta stays at 2.
  auto ignore = call("POST", "/rest/v1/companies?on_conflict=workspace_id,name&select=name", again,
                     {{"x-user", U_MEMBER}, {"prefer", "resolution=ignore-duplicates,return=representation"}});
  ASSERT_EQ(ignore.status, 201) << ignore.body;
  EXPECT_TRUE(ignore.json().as_array().empty());
  EXPECT_EQ(get("/rest/v1/companies?select=meta&name=eq.Acme").json().at(0).at("meta").at("v"), 2);

  // on_conflict must name a unique key; name alone is not one, so the answer is 42P10.
  auto bad = call("POST", "/rest/v1/companies?on_conflict=name", again,
                  {{"x-user", U_MEMBER}, {"prefer", "resolution=merge-duplicates"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), "42P10");
}

TEST_F(RestTest, UpdateAndDelete) {
  // A PATCH without a Prefer header answers 204.
  auto none = call("PATCH", "/rest/v1/contacts?name=eq.Bert", R"({"email":"bert@x.de"})");
  EXPECT_EQ(none.status, 204) << none.body;
  EXPECT_EQ(get("/rest/v1/contacts?select=email&name=eq.Bert").json().at(0).at("email"), "bert@x.de");

  // The update may change the filtered column; the representation still shows the rows.
  auto rep = call("PATCH", "/rest/v1/contacts?name=eq.Bert&select=name,firma:companies(name)", R"({"name":"Berta"})",
                  {{"x-user", U_MEMBER}, {"prefer", "return=representation"}});
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.json().at(0).at("name"), "Berta");
  EXPECT_EQ(rep.json().at(0).at("firma").at("name"), "Acme");

  // single touching two rows: 406 and nothing changed.
  int before = events.load();
  // Two Acme contacts with single-object Accept give 406; the update is aborted and no event is
  // published.
  auto two = call("PATCH", "/rest/v1/contacts?company_id=eq." + std::string(CO_ACME), R"({"n":77})",
                  {{"x-user", U_MEMBER}, {"accept", "application/vnd.pgrst.object+json"}});
  EXPECT_EQ(two.status, 406);
  EXPECT_EQ(two.code(), "PGRST116");
  EXPECT_EQ(get("/rest/v1/contacts?n=eq.77").json().as_array().size(), 0u);
  EXPECT_EQ(events.load(), before);

  // The policy limits an unfiltered update; the guest may not edit at all.
  auto everything = call("PATCH", "/rest/v1/contacts", R"({"kind":"x"})", {{"x-user", U_MEMBER}, {"prefer", "count=exact"}});
  EXPECT_EQ(everything.status, 204);
  EXPECT_EQ(everything.header("content-range"), "0-2/3");
  // The guest's update affects nothing: 200 with [], since the policy filters rows instead of
  // failing.
  auto guest = call("PATCH", "/rest/v1/contacts", R"({"kind":"y"})", {{"x-user", U_GUEST}, {"prefer", "return=representation"}});
  EXPECT_EQ(guest.status, 200);
  EXPECT_TRUE(guest.json().as_array().empty());
  auto bad = call("PATCH", "/rest/v1/contacts?name=eq.Carl", "[1]");
  EXPECT_EQ(bad.code(), "PGRST102");

  // order and limit narrow which rows the PATCH touches: only Anna, first by name.
  auto limited = call("PATCH", "/rest/v1/contacts?order=name&limit=1&select=name", R"({"kind":"first"})",
                      {{"x-user", U_MEMBER}, {"prefer", "return=representation"}});
  ASSERT_EQ(limited.status, 200) << limited.body;
  EXPECT_EQ(names(limited.json()), "Anna Müller");

  // Of the member's deals only a1 and a3 are open, so two rows are deleted and returned.
  auto del = call("DELETE", "/rest/v1/deals?status=eq.open&select=title&order=title", "",
                  {{"x-user", U_MEMBER}, {"prefer", "return=representation"}});
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json().as_array().size(), 2u);  // w2's open deal is not the member's
  auto left = get("/rest/v1/deals?select=title&order=title");
  EXPECT_EQ(names(left.json(), "title"), "a2,b1");
  // A DELETE without a Prefer header answers 204.
  auto plain = call("DELETE", "/rest/v1/deals?title=eq.b1");
  EXPECT_EQ(plain.status, 204);
}

TEST_F(RestTest, Rpc) {
  // Anonymous callers may use add_numbers, and its scalar result is serialized as the bare "5".
  auto sum = call("POST", "/rest/v1/rpc/add_numbers", R"({"a":2,"b":3})", {});
  ASSERT_EQ(sum.status, 200) << sum.body;
  EXPECT_EQ(sum.body, "5");
  auto anon = call("POST", "/rest/v1/rpc/my_companies", "{}", {});
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.code(), "42501");
  // An empty body calls the procedure with no arguments.
  auto list = call("POST", "/rest/v1/rpc/my_companies", "");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json().as_array().size(), 2u);
  auto one = call("POST", "/rest/v1/rpc/my_companies?limit=1", "{}",
                  {{"x-user", U_MEMBER}, {"accept", "application/vnd.pgrst.object+json"}});
  ASSERT_EQ(one.status, 200) << one.body;  // paging applies before the single-row check
  EXPECT_EQ(one.json().at("id"), CO_ACME);
  auto many = call("POST", "/rest/v1/rpc/my_companies", "{}",
                   {{"x-user", U_MEMBER}, {"accept", "application/vnd.pgrst.object+json"}});
  EXPECT_EQ(many.status, 406);
  // Calling a writing procedure with GET gives 405.
  EXPECT_EQ(call("GET", "/rest/v1/rpc/rename_company?p_id=x").status, 405);
  auto missing = call("POST", "/rest/v1/rpc/nothing_here", R"({"p_b":1,"p_a":2})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json().at("message"), "Could not find the function public.nothing_here(p_a, p_b) in the schema cache");

  auto renamed = call("POST", "/rest/v1/rpc/rename_company", R"({"p_id":")" + std::string(CO_BETA) + R"(","p_name":"B2"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // A successful writing procedure publishes its event after the commit.
  EXPECT_EQ(events.load(), 1);
  auto failed = call("POST", "/rest/v1/rpc/rename_company",
                     R"({"p_id":")" + std::string(CO_ACME) + R"(","p_name":"A2","p_fail":true})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.code(), "P0001");
  EXPECT_EQ(events.load(), 1);  // rolled back, nothing published
  EXPECT_EQ(get("/rest/v1/companies?name=eq.A2").json().as_array().size(), 0u);
  auto bad = call("POST", "/rest/v1/rpc/add_numbers", "[1,2]", {});
  EXPECT_EQ(bad.code(), "PGRST102");
  // GET is accepted, and select=* is the only select allowed on function results.
  auto viaget = call("GET", "/rest/v1/rpc/my_companies?select=*");
  EXPECT_EQ(viaget.status, 200);
}

// Through the real registry: the tenant tables, the workspace module and its procedures.
TEST(RestRealRegistry, CreateWorkspaceThenReadItWithEmbeds) {
  // The workspace fixture supplies an engine and registry with the tenant tables and the workspace
  // module's procedures.
  modules::workspace::WorkspaceDb w;
  const std::string boss = "bbbbbbbb-0000-4000-8000-000000000001";
  const std::string other = "bbbbbbbb-0000-4000-8000-000000000002";
  w.account(boss, "chef@firma.de", "Chefin");
  w.account(other, "x@y.de", "Other");
  changes::Bus bus;
  Service svc(*w.engine, w.reg,
              [&](const http::Request& r) {
                access::Caller c;
                if (auto u = r.header("x-user"); !u.empty()) {
                  c.kind = access::Caller::user;
                  c.user_id = std::string(u);
                  // Only boss is marked instance owner and is the one who creates a workspace.
                  c.instance_owner = c.user_id == boss;
                }
                return c;
              },
              bus);
  auto call = [&](std::string method, std::string target, std::string body, std::string user) {
    http::Request r;
    r.method = std::move(method);
    auto q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    r.body = std::move(body);
    if (!user.empty()) r.headers.push_back({"x-user", user});
    return svc.handle(r);
  };
  // create_workspace returns an object carrying the new workspace's id.
  auto created = call("POST", "/rest/v1/rpc/create_workspace", R"({"p_name":"Firma","p_slug":"firma-1"})", boss);
  ASSERT_EQ(created.status, 200) << created.body;
  auto id = std::string(json::parse(created.body).at("id").as_string());

  auto mine = call("GET", "/rest/v1/workspaces?select=id,name,workspace_members(user_id,roles(key))&slug=eq.firma-1",
                   "", boss);
  ASSERT_EQ(mine.status, 200) << mine.body;
  auto rows = json::parse(mine.body).as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("id").as_string(), id);
  // The creator shows up as a member with the owner role, reached through two embeds.
  EXPECT_EQ(rows[0].at("workspace_members").at(0).at("roles").at("key"), "owner");

  auto theirs = call("GET", "/rest/v1/workspaces?select=id", "", other);
  ASSERT_EQ(theirs.status, 200);
  // Another user sees no workspaces at all: the body is exactly "[]".
  EXPECT_EQ(theirs.body, "[]");
  auto anon = call("POST", "/rest/v1/rpc/create_workspace", R"({"p_name":"X","p_slug":"x-1"})", "");
  // An anonymous create_workspace call is refused with 401.
  EXPECT_EQ(anon.status, 401);
}

}  // namespace
}  // namespace kt::rest
