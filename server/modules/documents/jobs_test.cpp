/*
 * Tests the retention and trash purge jobs against a test database with every module registered.
 * The fixture adds a "benachrichtigungen" retention category that records each rule it receives
 * and reports three removed rows. It also adds an object remover that records "bucket:key"
 * strings. The tests then check the rule runs, the recorded results and which files, folders and
 * storage objects survive a purge.
 */
#include <gtest/gtest.h>

#include "modules/documents/documents.hpp"
#include "modules/documents/rules.hpp"
#include "modules/modules.hpp"
#include "platform/access/schema.hpp"
#include "platform/access/testing.hpp"
#include "platform/jobs/scheduler.hpp"
#include "platform/storage/storage.hpp"

namespace kt::modules::documents {
namespace {

using namespace std::chrono;

// Collects every rule passed to the test category, in call order.
struct Seen {
  std::vector<retention::Rule> rules;
};

class JobsTest : public ::testing::Test {
 protected:
  // seen and removed are declared before db, so they are already constructed when the setup
  // callbacks that capture this can write to them.
  JobsTest()
      : db([this](Registry& r) {
          access::register_schema(r);
          storage::register_schema(r);
          modules::register_all(r);
          // A module that handles notifications: removes what is older than the cutoff.
          r.retention_category(retention::Category{
              "benachrichtigungen", nullptr, [this](Context&, const retention::Rule& rule) -> std::int64_t {
                seen.rules.push_back(rule);
                return 3;
              }});
          r.remove_objects = [this](std::string_view bucket, const std::vector<std::string>& keys) {
            for (const auto& k : keys) removed.push_back(std::string(bucket) + ":" + k);
          };
        }) {
    ws = db.add_workspace("Bereich");
  }

  // Builds a job context with no network and the given clock.
  JobContext job(Clock::time_point now) { return JobContext{*db.engine, db.reg, bus, nullptr, now}; }

  // The storage key is derived from workspace and name. Values in extra override or add columns.
  std::string file(const std::string& name, const json::object& extra = {}) {
    json::object row{{"workspace_id", ws}, {"name", name}, {"storage_key", ws + "/abcd1234-" + name}};
    for (const auto& kv : extra) row[kv.key()] = kv.value();
    return std::string(db.add("files", row).at("id").as_string());
  }

  Seen seen;
  std::vector<std::string> removed;
  kt::testing::TestDb db;
  changes::Bus bus;
  std::string ws;
};

TEST_F(JobsTest, RetentionRunsHandledActiveRulesAndRecordsTheRun) {
  // The mail_spam category is not registered, so this rule must stay without a run.
  auto handled = db.add("aufbewahrung_regeln", {{"workspace_id", ws}, {"kategorie", "benachrichtigungen"}, {"tage", 10}, {"nur_gelesene", true}});
  auto unhandled = db.add("aufbewahrung_regeln", {{"workspace_id", ws}, {"kategorie", "mail_spam"}, {"tage", 5}});
  std::string other = db.add_workspace("Anderer");
  // This inactive rule must be filtered out before any category is called.
  db.add("aufbewahrung_regeln", {{"workspace_id", other}, {"kategorie", "benachrichtigungen"}, {"tage", 1}, {"aktiv", false}});

  auto now = sys_days{year{2026} / 12 / 16} + hours(2) + minutes(30);
  auto jc = job(now);
  run_retention(jc);

  ASSERT_EQ(seen.rules.size(), 1u);  // the inactive rule of the other workspace did not run
  EXPECT_EQ(seen.rules[0].workspace_id, ws);
  EXPECT_EQ(seen.rules[0].tage, 10);
  EXPECT_TRUE(seen.rules[0].nur_gelesene);
  // The cutoff is ten days before the job's clock, at the same time of day.
  EXPECT_EQ(seen.rules[0].cutoff, "2026-12-06T02:30:00.000000+00:00");
  auto id = [](const json::object& r) { return std::string(r.at("id").as_string()); };
  // zuletzt_geloescht takes the 3 returned by the category.
  EXPECT_EQ(db.count("SELECT zuletzt_geloescht FROM aufbewahrung_regeln WHERE id = ?", {id(handled)}), 3);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM aufbewahrung_regeln WHERE id = ? AND zuletzt_lauf LIKE '2026-12-16T02:30%'",
                     {id(handled)}),
            1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM aufbewahrung_regeln WHERE id = ? AND zuletzt_lauf IS NULL", {id(unhandled)}), 1);
}

TEST_F(JobsTest, PurgeTakesOldTrashWithItsObjectsAndKeepsTheRest) {
  auto now = Clock::now();
  std::string day_ago = timestamp_of(now - hours(24));
  std::string old = file("alt.pdf", {{"deleted_at", day_ago}});
  std::string recent = file("neu.pdf", {{"deleted_at", timestamp_of(now)}});
  std::string live = file("live.pdf");
  // Two rows on one object: the object stays while one of them does.
  file("geteilt.pdf", {{"deleted_at", day_ago}});
  // This live row shares the trashed file's key, so the trashed row is purged but its object
  // stays.
  db.add("files", {{"workspace_id", ws}, {"name", "geteilt2.pdf"}, {"storage_key", ws + "/abcd1234-geteilt.pdf"}});
  // The folder goes through the generic provider's purge and must vanish as well.
  auto folder = db.add("folders", {{"workspace_id", ws}, {"name", "Alt"}, {"deleted_at", day_ago}});

  // The workspace keeps its trash 10 days; the job runs 10 days less a minute later, so the
  // cutoff lies a minute before "neu.pdf" was deleted.
  db.as_server([&](Context& ctx) {
    data::update(ctx, db.table("workspaces"), kt::testing::id_is(ws),
                 json::object{{"settings", json::object{{"papierkorb_tage", "10"}}}});
    return 0;
  });
  // The cutoff falls a minute before now. "alt.pdf", deleted a day before now, is purged, while
  // "neu.pdf", deleted at now, is kept.
  auto jc = job(now + hours(24 * 10) - minutes(1));
  run_trash_purge(jc);

  EXPECT_EQ(db.count("SELECT COUNT(*) FROM files WHERE id = ?", {old}), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM files WHERE id = ?", {recent}), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM files WHERE id = ?", {live}), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM folders WHERE id = ?", {std::string(folder.at("id").as_string())}), 0);
  // Only the object no remaining row points at is removed, in bucket "documents".
  EXPECT_EQ(removed, std::vector<std::string>{"documents:" + ws + "/abcd1234-alt.pdf"});
}

}  // namespace
}  // namespace kt::modules::documents
