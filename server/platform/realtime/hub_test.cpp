/*
 * Exercises the realtime hub end to end against a test database. Each test opens sockets through
 * the hub's acceptor with a recording sink and joins channels with phx_join frames. It then writes
 * rows, pushes the recorded changes onto the bus and waits on the hub before reading what each
 * sink received. The schema has a workspace-scoped notes table with one column that events must
 * omit, plus a server-only table, so tests can check that delivery follows read policy. Tokens of
 * the form user:<id> identify a user, the public key stands for an anonymous caller, and anything
 * else is refused.
 */
#include "platform/realtime/hub.hpp"

#include <gtest/gtest.h>

#include "platform/access/policies.hpp"
#include "platform/access/schema.hpp"
#include "platform/access/testing.hpp"

namespace kt::realtime {
namespace {

namespace json = boost::json;

// Records every text frame the hub sends. Appends and take() both lock the same mutex, so frames
// sent from any thread are recorded whole.
struct Sink : http::WsSink {
  std::mutex mu;
  std::vector<std::string> frames;
  void send_text(std::string_view f) override {
    std::lock_guard lk(mu);
    frames.emplace_back(f);
  }
  void close() override {}
  // Parses and drains everything received so far, so each assertion sees only the frames sent
  // since the previous take().
  std::vector<json::value> take() {
    std::lock_guard lk(mu);
    std::vector<json::value> out;
    for (auto& f : frames) out.push_back(json::parse(f));
    frames.clear();
    return out;
  }
};

// Registers the access schema, two test tables and one migration that creates both. notes reads
// through the workspace_rows policy, which the delivery tests show limits rows to members of their
// workspace. token_hash, the column whose sixth field is true, is absent from delivered events.
// internal_things is server-only, and a join on it must be refused.
void test_schema(Registry& r) {
  using catalog::Column;
  using catalog::Type;
  access::register_schema(r);
  catalog::Table notes;
  notes.name = "notes";
  notes.module = "rt_test";
  notes.columns = {Column{"id", Type::uuid, false, catalog::Default::gen_uuid()}, Column{"workspace_id", Type::uuid, false},
                   Column{"user_id", Type::uuid}, Column{"body", Type::text},
                   Column{"token_hash", Type::text, true, {}, 1, true}};
  notes.policy = access::workspace_rows("crm");
  r.table(std::move(notes));
  catalog::Table hidden;
  hidden.name = "internal_things";
  hidden.module = "rt_test";
  hidden.server_only = true;
  hidden.policy = access::server_only();
  hidden.columns = {Column{"id", Type::uuid, false, catalog::Default::gen_uuid()}};
  r.table(std::move(hidden));
  r.migration(Migration{"rt_test", 1, "tables", [](const catalog::Catalog& c, const db::Dialect& d) {
                          return std::vector<MigrationStep>{steps::create_table(c, d, "notes", 1),
                                                            steps::create_table(c, d, "internal_things", 1)};
                        }});
}

// Fixed user ids. The constructor makes kUserA a member of workspace A and kUserB a member of
// workspace B, and nothing more.
const std::string kUserA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kUserB = "bbbbbbbb-0000-4000-8000-000000000002";

class HubTest : public ::testing::Test {
 protected:
  // Hub options are public key "anon-key", apikey required, and at most 100 channels per socket.
  // Member A's membership id is kept so a test can remove it later.
  HubTest()
      : db(test_schema),
        hub(*db.engine, db.reg.catalog, bus, identify, Options{"anon-key", true, 100}) {
    ws_a = db.add_workspace("A");
    ws_b = db.add_workspace("B");
    member_a = db.add_member(ws_a, kUserA, access::kMemberRoleId);
    db.add_member(ws_b, kUserB, access::kMemberRoleId);
  }

  // Token identifier handed to the hub. "user:<id>" yields that user's caller, and any other token
  // throws a 401, which surfaces as an Unauthorized join reason or a channel-ending system error.
  static access::Caller identify(std::string_view token) {
    if (!token.starts_with("user:")) throw ApiError(401, "PGRST301", "invalid JWT");
    return testing::TestDb::user(std::string(token.substr(5)));
  }

  // Opens a socket the way the transport would, with apikey and vsn in the query string. A null
  // listener means the hub refused the socket. The default query selects the 2.0.0 array format.
  std::pair<std::shared_ptr<Sink>, std::shared_ptr<http::WsListener>> connect(std::string query = "apikey=anon-key&vsn=2.0.0") {
    http::Request req;
    req.query = std::move(query);
    auto sink = std::make_shared<Sink>();
    auto l = hub.acceptor()(req, sink);
    return {sink, l};
  }

  // Joins and returns the reply frame.
  json::value join(Sink& sink, http::WsListener& l, const std::string& topic, const std::string& token,
                   json::array bindings, const std::string& ref = "1", bool objects = false) {
    // The join payload carries the bindings under config.postgres_changes plus the caller's token.
    // ref doubles as join_ref. With objects set, the frame uses the 1.0.0 object shape, otherwise
    // the 2.0.0 array shape.
    json::object payload{{"config", json::object{{"postgres_changes", bindings}}}, {"access_token", token}};
    if (objects)
      l.on_text(json::serialize(json::object{
          {"join_ref", ref}, {"ref", ref}, {"topic", "realtime:" + topic}, {"event", "phx_join"}, {"payload", payload}}));
    else
      l.on_text(json::serialize(json::array{ref, ref, "realtime:" + topic, "phx_join", payload}));
    // A join can produce a reply followed by a system message. All frames are drained here, but
    // only the first, the reply, is returned.
    auto frames = sink.take();
    EXPECT_FALSE(frames.empty());
    return frames.empty() ? json::value() : frames.front();
  }

  // Inserts a note with a value in the column that must never be delivered, then publishes, so
  // callers can assert on events right after.
  json::object note(const std::string& ws, const std::string& user, const std::string& body) {
    auto row = db.add("notes", {{"workspace_id", ws}, {"user_id", user}, {"body", body}, {"token_hash", "s3cret"}});
    publish();
    return row;
  }
  // Order matters. The test database's recorded changes go onto the bus first, then hub.flush()
  // blocks until all of them are delivered, so the sinks are complete when this returns.
  void publish() {
    db.changes.flush(bus);
    hub.flush();
  }
  // Keeps only postgres_changes events and drops replies and system frames. It reads index 3, so
  // it suits only 2.0.0 array sockets.
  static std::vector<json::value> events(std::vector<json::value> frames) {
    std::vector<json::value> out;
    for (auto& f : frames)
      if (f.as_array()[3] == "postgres_changes") out.push_back(f);
    return out;
  }

  testing::TestDb db;
  changes::Bus bus;
  Hub hub;
  std::string ws_a, ws_b, member_a;
};

// One unfiltered binding for every event on public.notes.
json::array all_notes() { return {json::object{{"event", "*"}, {"schema", "public"}, {"table", "notes"}}}; }

// apikey must equal the public key and vsn must be a known version. A missing vsn is accepted as
// 1.0.0.
TEST_F(HubTest, RefusesSocketsWithoutThePublicKeyOrWithUnknownVersion) {
  EXPECT_FALSE(connect("apikey=wrong&vsn=2.0.0").second);
  EXPECT_FALSE(connect("vsn=2.0.0").second);
  EXPECT_FALSE(connect("apikey=anon-key&vsn=3.0.0").second);
  EXPECT_TRUE(connect("apikey=anon-key").second);  // no vsn: 1.0.0
}

// A heartbeat on the phoenix topic gets an ok phx_reply with the same ref and a null join_ref, in
// whichever format the socket speaks.
TEST_F(HubTest, HeartbeatEchoesRefInBothFormats) {
  auto [s2, l2] = connect();
  l2->on_text(R"([null,"10","phoenix","heartbeat",{}])");
  EXPECT_EQ(json::serialize(s2->take().at(0)), R"([null,"10","phoenix","phx_reply",{"status":"ok","response":{}}])");
  auto [s1, l1] = connect("apikey=anon-key&vsn=1.0.0");
  l1->on_text(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"11"})");
  EXPECT_EQ(json::serialize(s1->take().at(0)),
            R"({"join_ref":null,"ref":"11","topic":"phoenix","event":"phx_reply","payload":{"status":"ok","response":{}}})");
}

// The reply echoes each binding unchanged but adds a distinct integer id, and a system frame with
// status ok follows it.
TEST_F(HubTest, JoinReplyEchoesBindingsWithNumericIdsAndSendsSystemMessage) {
  auto [sink, l] = connect();
  json::array bindings{json::object{{"event", "*"}, {"schema", "public"}, {"table", "notes"}},
                       json::object{{"event", "INSERT"}, {"schema", "public"}, {"table", "notes"}, {"filter", "user_id=eq." + kUserA}}};
  json::array f{"6", "6", "realtime:live-notes-1", "phx_join",
                json::object{{"config", json::object{{"postgres_changes", bindings}}}, {"access_token", "user:" + kUserA}}};
  l->on_text(json::serialize(f));
  auto frames = sink->take();
  ASSERT_EQ(frames.size(), 2u);
  auto& reply = frames[0].as_array();
  EXPECT_EQ(reply[0], "6");
  EXPECT_EQ(reply[1], "6");
  EXPECT_EQ(reply[3], "phx_reply");
  EXPECT_EQ(reply[4].at("status"), "ok");
  auto& echoed = reply[4].at("response").at("postgres_changes").as_array();
  ASSERT_EQ(echoed.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(echoed[i].at("id").is_int64());
    json::object without_id = echoed[i].as_object();
    without_id.erase("id");
    EXPECT_EQ(without_id, bindings[i].as_object());
  }
  EXPECT_NE(echoed[0].at("id"), echoed[1].at("id"));
  EXPECT_EQ(frames[1].as_array()[3], "system");
  EXPECT_EQ(frames[1].as_array()[4].at("status"), "ok");
}

// Each case must fail the join. The cases are an unknown table, a server-only table, a filter on
// the omitted column, a lower-case event name, a schema other than public, and a token the
// identifier rejects; the last yields an "Unauthorized: " reason.
TEST_F(HubTest, JoinErrors) {
  struct Case { json::array bindings; std::string token; std::string reason_starts; };
  const Case cases[] = {
      {{json::object{{"event", "*"}, {"schema", "public"}, {"table", "nope"}}}, "user:" + kUserA, "Unable to subscribe"},
      {{json::object{{"event", "*"}, {"schema", "public"}, {"table", "internal_things"}}}, "user:" + kUserA, "Unable to subscribe"},
      {{json::object{{"event", "*"}, {"schema", "public"}, {"table", "notes"}, {"filter", "token_hash=eq.x"}}}, "user:" + kUserA, "Unable to subscribe"},
      {{json::object{{"event", "insert"}, {"schema", "public"}, {"table", "notes"}}}, "user:" + kUserA, "Unable to subscribe"},
      {{json::object{{"event", "*"}, {"schema", "private"}, {"table", "notes"}}}, "user:" + kUserA, "Unable to subscribe"},
      {all_notes(), "forged.token.value", "Unauthorized: "},
  };
  for (const auto& c : cases) {
    auto [sink, l] = connect();
    auto reply = join(*sink, *l, "x", c.token, c.bindings);
    EXPECT_EQ(reply.at(4).at("status"), "error");
    EXPECT_TRUE(std::string(reply.at(4).at("response").at("reason").as_string()).starts_with(c.reason_starts))
        << reply;
  }
}

// Three sockets join the same topic: user A over 2.0.0, user B over 1.0.0 objects, and an
// anonymous caller. An insert in workspace A reaches only A, and token_hash is missing from both
// record and columns.
TEST_F(HubTest, DeliversOnlyRowsTheCallerMayReadWithoutHiddenColumns) {
  auto [sa, la] = connect();
  auto [sb, lb] = connect("apikey=anon-key&vsn=1.0.0");
  auto [sn, ln] = connect();
  auto ida = join(*sa, *la, "live-notes-1", "user:" + kUserA, all_notes()).at(4).at("response").at("postgres_changes").at(0).at("id");
  auto jb = join(*sb, *lb, "live-notes-1", "user:" + kUserB, all_notes(), "1", true);
  EXPECT_EQ(jb.at("payload").at("status"), "ok");
  join(*sn, *ln, "live-notes-1", "anon-key", all_notes());
  // Discards join replies and system messages so later takes hold only change traffic.
  sa->take(), sb->take(), sn->take();

  auto row = note(ws_a, kUserA, "hello");
  auto got = events(sa->take());
  ASSERT_EQ(got.size(), 1u);
  auto& p = got[0].as_array()[4];
  // ids carries the binding id echoed at join, which ties the event back to its subscription.
  EXPECT_EQ(p.at("ids"), json::array{ida});
  EXPECT_EQ(p.at("data").at("type"), "INSERT");
  EXPECT_EQ(p.at("data").at("table"), "notes");
  EXPECT_EQ(p.at("data").at("record").at("body"), "hello");
  EXPECT_FALSE(p.at("data").at("record").as_object().contains("token_hash"));
  EXPECT_EQ(p.at("data").at("errors"), nullptr);
  for (auto& c : p.at("data").at("columns").as_array()) EXPECT_NE(c.at("name"), "token_hash");
  EXPECT_TRUE(sb->take().empty());  // member of another workspace
  EXPECT_TRUE(sn->take().empty());  // anonymous

  // Workspace B's change reaches B (object frames) and not A.
  note(ws_b, kUserB, "b");
  EXPECT_TRUE(events(sa->take()).empty());
  // B's socket speaks 1.0.0, so the event is an object and is checked by its event key rather than
  // by index.
  auto bf = sb->take();
  ASSERT_EQ(bf.size(), 1u);
  EXPECT_EQ(bf[0].at("event"), "postgres_changes");

  // Deletion: only the key travels, and only to those who could read the row.
  db.as_server([&](Context& ctx) {
    return data::remove(ctx, db.table("notes"), testing::id_is(std::string(row.at("id").as_string())));
  });
  publish();
  got = events(sa->take());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].as_array()[4].at("data").at("type"), "DELETE");
  EXPECT_EQ(got[0].as_array()[4].at("data").at("old_record"), (json::object{{"id", row.at("id")}}));
  EXPECT_TRUE(sb->take().empty());
}

// A change names every binding of the channel it matches, and only those.
TEST_F(HubTest, EventCarriesTheIdsOfEveryMatchingBinding) {
  auto [sink, l] = connect();
  // Four bindings: INSERT only, every event, DELETE only, and every event filtered to kUserB's
  // rows. A's insert matches ids 0 and 1, and the delete matches ids 1 and 2. The filtered binding
  // matches neither.
  json::array bindings{json::object{{"event", "INSERT"}, {"schema", "public"}, {"table", "notes"}},
                       json::object{{"event", "*"}, {"schema", "public"}, {"table", "notes"}},
                       json::object{{"event", "DELETE"}, {"schema", "public"}, {"table", "notes"}},
                       json::object{{"event", "*"}, {"schema", "public"}, {"table", "notes"}, {"filter", "user_id=eq." + kUserB}}};
  auto echoed = join(*sink, *l, "live-notes-1", "user:" + kUserA, bindings).at(4).at("response").at("postgres_changes");
  ASSERT_EQ(echoed.as_array().size(), 4u);
  auto id = [&](std::size_t i) { return echoed.at(i).at("id"); };
  sink->take();

  auto row = note(ws_a, kUserA, "hello");
  auto got = events(sink->take());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].as_array()[4].at("ids"), (json::array{id(0), id(1)}));

  db.as_server([&](Context& ctx) {
    return data::remove(ctx, db.table("notes"), testing::id_is(std::string(row.at("id").as_string())));
  });
  publish();
  got = events(sink->take());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].as_array()[4].at("ids"), (json::array{id(1), id(2)}));
}

TEST_F(HubTest, FilterSelectsRowsAndTwoChannelsKeepWorkingAfterOneLeaves) {
  // Making kUserB a member of workspace A lets A read B's notes. Channel 1 takes every note and
  // channel 2 only kUserB's notes.
  db.add_member(ws_a, kUserB, access::kMemberRoleId);
  auto [sink, l] = connect();
  json::array only_b{json::object{{"event", "*"}, {"schema", "public"}, {"table", "notes"}, {"filter", "user_id=eq." + kUserB}}};
  join(*sink, *l, "live-notes-1", "user:" + kUserA, all_notes(), "1");
  join(*sink, *l, "live-notes-2", "user:" + kUserA, only_b, "2");
  sink->take();

  note(ws_a, kUserA, "mine");
  auto got = events(sink->take());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].as_array()[2], "realtime:live-notes-1");

  note(ws_a, kUserB, "theirs");
  got = events(sink->take());
  // B's note matches both channels, so one event arrives per channel.
  ASSERT_EQ(got.size(), 2u);

  // Leaving with ref 5 gets an ok reply with ref 5, then a phx_close that carries the join ref "1"
  // in both ref slots.
  l->on_text(R"(["1","5","realtime:live-notes-1","phx_leave",{}])");
  auto frames = sink->take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(json::serialize(frames[0]), R"(["1","5","realtime:live-notes-1","phx_reply",{"status":"ok","response":{}}])");
  EXPECT_EQ(json::serialize(frames[1]), R"(["1","1","realtime:live-notes-1","phx_close",{}])");

  // After the leave, only channel 2 still receives.
  note(ws_a, kUserB, "again");
  got = events(sink->take());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].as_array()[2], "realtime:live-notes-2");
}

// Read permission is checked at delivery time. Removing A's membership stops events and re-adding
// it restores them, all without rejoining.
TEST_F(HubTest, MembershipRemovalAndTokenChangesTakeEffect) {
  auto [sink, l] = connect();
  join(*sink, *l, "live-notes-1", "user:" + kUserA, all_notes());
  sink->take();
  note(ws_a, kUserA, "1");
  EXPECT_EQ(events(sink->take()).size(), 1u);

  db.as_server([&](Context& ctx) { return data::remove(ctx, db.table("workspace_members"), testing::id_is(member_a)); });
  publish();
  note(ws_a, kUserA, "2");
  EXPECT_TRUE(events(sink->take()).empty());

  db.add_member(ws_a, kUserA, access::kMemberRoleId);
  publish();
  note(ws_a, kUserA, "3");
  EXPECT_EQ(events(sink->take()).size(), 1u);

  // Signing out pushes the public key: the channel becomes anonymous.
  l->on_text(R"(["1","7","realtime:live-notes-1","access_token",{"access_token":"anon-key"}])");
  note(ws_a, kUserA, "4");
  EXPECT_TRUE(events(sink->take()).empty());

  // A bad token ends the channel.
  l->on_text(R"(["1","8","realtime:live-notes-1","access_token",{"access_token":"bogus"}])");
  // A rejected token yields a system frame with status error, then phx_close for that channel.
  auto frames = sink->take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].as_array()[3], "system");
  EXPECT_EQ(frames[0].as_array()[4].at("status"), "error");
  EXPECT_EQ(frames[1].as_array()[3], "phx_close");
}

TEST_F(HubTest, UnknownTopicIsAnsweredWithError) {
  // Leaving a topic that was never joined gets an error reply. Text that is not JSON, or is not a
  // five-element frame, is dropped with no reply.
  auto [sink, l] = connect();
  l->on_text(R"(["3","4","realtime:nothing","phx_leave",{}])");
  auto f = sink->take();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].as_array()[4].at("status"), "error");
  l->on_text("not json");
  l->on_text(R"([1,2])");
  EXPECT_TRUE(sink->take().empty());
}

}  // namespace
}  // namespace kt::realtime
