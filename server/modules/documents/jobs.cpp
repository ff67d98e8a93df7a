/*
 * Runs the documents module's two scheduled jobs and registers its file and folder trash
 * providers. The trash purge first collects every workspace's trash days in one transaction. It
 * then purges each workspace in its own transaction through every provider that has a purge step.
 * Storage objects freed by that purge are removed only after the transaction has returned. The
 * retention job reads the active rules and matches each to a registered category; it applies the
 * rule and records the run together in one transaction per rule. Failures are logged and the job
 * moves on to the next workspace or rule, and a diagnostic function runs any registered job by
 * name with a shifted clock.
 */
#include <algorithm>
#include <iostream>

#include "modules/documents/documents.hpp"
#include "modules/documents/rules.hpp"
#include "platform/data/rows.hpp"
#include "platform/functions/functions.hpp"
#include "platform/jobs/scheduler.hpp"

namespace kt::modules::documents {

namespace {

std::string text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Files leave the trash with their stored object; a locked file stays (its delete hook would
// refuse), and an object another row still points at stays too.
trash::Purged purge_files(Context& ctx, const std::string& ws, const std::string& cutoff) {
  const catalog::Table& t = *ctx.catalog.find("files");
  // A file must have been deleted before the cutoff, and any retain_until must have been reached
  // by the current UTC day.
  catalog::Predicate where{
      "t.\"workspace_id\" = ? AND t.\"deleted_at\" IS NOT NULL AND t.\"deleted_at\" < ? AND "
      "(t.\"retain_until\" IS NULL OR t.\"retain_until\" <= ?)",
      {ws, cutoff, utc_day(Clock::now())}};
  trash::Purged out;
  for (const auto& old : data::remove(ctx, t, where)) {
    ++out.rows;
    std::string key = text(old, "storage_key");
    if (key.empty()) continue;
    // The check runs after the removal in the same transaction. A key is queued only when no
    // remaining row, trashed or live, still points at it.
    if (ctx.tx.query("SELECT 1 FROM files WHERE storage_key = ? LIMIT 1", {key}).empty())
      out.objects.push_back(std::move(key));
  }
  return out;
}

}  // namespace

void register_trash(Registry& reg) {
  trash::TableTrash files{"file", "files", "name", "size_bytes", {}, {}, {}};
  // Turns the stored byte count into readable text. std::stoll throws on non-numeric or
  // out-of-range text, and the subtitle is then left empty.
  files.subtitle_format = [](const std::string& bytes) {
    try {
      return size_text(std::stoll(bytes));
    } catch (const std::exception&) {
      return std::string();
    }
  };
  trash::Provider p = trash::table_provider(std::move(files));
  p.purge = purge_files;
  reg.trash_provider(std::move(p));
  // Folders have no subtitle column.
  reg.trash_provider(trash::table_provider({"folder", "folders", "name", "", {}, {}, {}}));
}

void run_trash_purge(JobContext& job) {
  auto workspaces = job.transaction(false, [](Context& ctx) -> json::value {
    json::array out;
    for (auto& row : data::select(ctx, *ctx.catalog.find("workspaces"), catalog::Predicate::allow())) {
      json::object settings;
      if (auto* s = row.if_contains("settings"); s && s->is_object()) settings = s->as_object();
      out.push_back(json::object{{"id", text(row, "id")}, {"days", trash_days(settings)}});
    }
    return out;
  });
  for (const auto& w : workspaces.as_array()) {
    std::string ws(w.at("id").as_string());
    // Example: 10 trash days and a run at 02:45 give a cutoff at 02:45 ten days earlier.
    auto cutoff = timestamp_of(job.now - std::chrono::hours(24) * w.at("days").as_int64());
    std::vector<std::string> objects;
    std::int64_t rows = 0;
    try {
      job.transaction(true, [&](Context& ctx) -> json::value {
        // Both results are reset at the start of the body, so only the values of its last
        // invocation are kept.
        objects.clear();
        rows = 0;
        for (const auto& p : job.registry.trash_providers) {
          if (!p.purge) continue;
          auto got = p.purge(ctx, ws, cutoff);
          rows += got.rows;
          objects.insert(objects.end(), got.objects.begin(), got.objects.end());
        }
        return nullptr;
      });
    } catch (const std::exception& e) {
      std::cerr << "papierkorb_leeren: workspace " << ws << ": " << e.what() << "\n";
      continue;
    }
    // A failed transaction has already continued above, so objects are removed only for rows that
    // are really gone.
    if (objects.empty()) continue;
    // Without a registered remover, only the count is logged and the objects stay in storage.
    if (!job.registry.remove_objects) {
      std::cerr << "papierkorb_leeren: " << objects.size() << " object(s) left in storage (no storage service)\n";
      continue;
    }
    try {
      // A removal failure is only logged; the rows are already gone, so those objects are not
      // retried by this run.
      job.registry.remove_objects("documents", objects);
    } catch (const std::exception& e) {
      std::cerr << "papierkorb_leeren: removing objects of workspace " << ws << ": " << e.what() << "\n";
    }
  }
}

void run_retention(JobContext& job) {
  auto rules = job.transaction(false, [](Context& ctx) -> json::value {
    json::array out;
    for (auto& row : data::select(ctx, *ctx.catalog.find("aufbewahrung_regeln"), {"t.\"aktiv\" = ?", {true}}))
      out.push_back(std::move(row));
    return out;
  });
  for (const auto& rv : rules.as_array()) {
    const json::object& r = rv.as_object();
    std::string k = text(r, "kategorie");
    const retention::Category* cat = nullptr;
    for (const auto& c : job.registry.retention_categories)
      if (c.kategorie == k) cat = &c;
    if (!cat || !cat->apply) continue;  // its module is not built: the rule stays without a run
    std::int64_t tage = 1;
    // A missing or non-integer day count falls back to 1, and any value is clamped to 1 through
    // kMaxRuleDays.
    if (auto* v = r.if_contains("tage"); v && v->is_int64()) tage = std::clamp<std::int64_t>(v->as_int64(), 1, kMaxRuleDays);
    bool nur = false;
    if (auto* v = r.if_contains("nur_gelesene"); v && v->is_bool()) nur = v->as_bool();
    retention::Rule rule{text(r, "workspace_id"), int(tage), nur, timestamp_of(job.now - std::chrono::hours(24) * tage)};
    std::string id = text(r, "id");
    try {
      // The rule is applied and zuletzt_lauf and zuletzt_geloescht are recorded in the same
      // transaction. A throw from either step lands in the catch below with nothing recorded.
      job.transaction(true, [&](Context& ctx) -> json::value {
        std::int64_t n = cat->apply(ctx, rule);
        data::update(ctx, *ctx.catalog.find("aufbewahrung_regeln"), {"t.\"id\" = ?", {id}},
                     json::object{{"zuletzt_lauf", timestamp_of(job.now)}, {"zuletzt_geloescht", n}});
        return nullptr;
      });
    } catch (const std::exception& e) {
      std::cerr << "aufbewahrung: rule " << id << ": " << e.what() << "\n";
    }
  }
}

void register_jobs(Registry& reg) {
  reg.job(Job{"aufbewahrung", std::chrono::seconds(0), 2 * 60 + 30, run_retention});
  reg.job(Job{"papierkorb_leeren", std::chrono::seconds(0), 2 * 60 + 45, run_trash_purge});
}

void register_diagnostics(Registry& reg) {
  const Registry* r = &reg;
  reg.function(Function{"diag-run-job", false, [r](FunctionContext& fc, const http::Request& req) {
                          json::object b = FunctionContext::json_body(req);
                          std::string name;
                          if (auto* v = b.if_contains("job"); v && v->is_string()) name = std::string(v->as_string());
                          std::int64_t shift = 0;
                          if (auto* v = b.if_contains("shift_days"); v && v->is_int64())
                            shift = std::clamp<std::int64_t>(v->as_int64(), -36500, 36500);
                          for (const auto& j : r->jobs) {
                            if (j.name != name) continue;
                            // The job gets the function's engine, bus and network and the same
                            // registry, so it sees every registered provider and category.
                            JobContext jc{fc.engine, *r, fc.bus, fc.net, Clock::now() + std::chrono::hours(24) * shift};
                            j.fn(jc);
                            return functions::json_response(200, json::object{{"ran", name}});
                          }
                          // An unknown or missing job name answers 404.
                          return functions::error(404, "Unbekannter Job.");
                        }});
}

}  // namespace kt::modules::documents
