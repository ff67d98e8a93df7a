/*
 * Turns command-line words into one of the server's commands: serve, the admin subcommands,
 * backup, move-to-postgres and check-chain. Most commands parse their words against the shared
 * setting options plus their own. They then build Settings from the data folder's config.json
 * overridden by the arguments, and open an Instance for the database. serve wires auth, REST,
 * storage, functions, realtime and jobs over that instance into a router and HTTP server, and a
 * signal-waiting thread stops it. The other commands do one database or file job and print their
 * result to stdout.
 */
#include "app/commands.hpp"

#include <pthread.h>
#include <signal.h>

#include <boost/json.hpp>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/config.hpp"
#include "app/instance.hpp"
#include "modules/finance/finance.hpp"
#include "platform/core/migrate.hpp"
#include "platform/access/caller.hpp"
#include "platform/data/rows.hpp"
#include "platform/functions/functions.hpp"
#include "platform/http/log.hpp"
#include "platform/http/server.hpp"
#include "platform/http/static_files.hpp"
#include "platform/jobs/scheduler.hpp"
#include "platform/net/client.hpp"
#include "platform/realtime/hub.hpp"
#include "platform/rest/service.hpp"
#include "platform/storage/storage.hpp"

namespace kt::app {

namespace fs = std::filesystem;
namespace json = boost::json;

// Printed for help, -h and --help; it lists every command run_command accepts.
std::string usage_text() {
  return R"(Usage:
  kontorra-server serve --data DIR [--listen HOST:PORT] [--public-url URL] [--allow-origin ORIGIN]...
                        [--redirect-origin ORIGIN]... [--body-limit BYTES] [--threads N]
                        [--log-level debug|info|warn|error] [--no-access-log]
                        [--web-dir DIR] [--invitation-days N]
  kontorra-server admin create-owner --data DIR --email E [--password P] [--name N] [--redirect-to URL]
  kontorra-server admin add-member --data DIR --workspace ID --email E --role owner|admin|member|guest|KEY
                        [--password P] [--name N]
  kontorra-server admin outbox --data DIR
  kontorra-server admin keys --data DIR
  kontorra-server backup [--data DIR] FILE
  kontorra-server move-to-postgres --from DIR --to CONNINFO
  kontorra-server check-chain [--data DIR] --workspace ID

Every command takes --database CONNINFO (or "database" in DIR/config.json) to use PostgreSQL
instead of DIR/kontorra.db.

Settings may also be kept in DIR/config.json; the command line wins. DIR defaults to ./data.
)";
}

namespace {

// Options every command accepts (settings of the instance).
const std::vector<std::string> kSettingOptions = {"data", "listen", "public-url", "allow-origin", "redirect-origin",
                                                  "body-limit", "threads", "log-level", "database", "web-dir",
                                                  "invitation-days"};

// The data folder is read from the arguments first because config.json lives inside it. Arguments
// are applied after the file so they win. A log level other than debug, warn or error, e.g.
// "verbose", falls back to info.
Settings settings_from(const Args& a) {
  Settings s;
  if (auto d = a.get("data")) s.data_dir = *d;
  if (s.data_dir.empty()) throw UsageError("--data must name a folder");
  load_config_file(s.data_dir / "config.json", s);
  apply_args(a, s);
  log::Level lvl = s.log_level == "debug" ? log::Level::debug
                   : s.log_level == "warn" ? log::Level::warn
                   : s.log_level == "error" ? log::Level::error
                                            : log::Level::info;
  log::set_level(lvl);
  return s;
}

// Every command accepts the instance setting options plus its own extra value options. The
// diagnostics and no-access-log flags are always allowed, so a shared config or script can pass
// them to any command.
Args parse(const std::vector<std::string>& words, std::vector<std::string> extra_values,
           std::vector<std::string> flags = {}) {
  ArgSpec spec;
  spec.with_value = kSettingOptions;
  spec.with_value.insert(spec.with_value.end(), extra_values.begin(), extra_values.end());
  spec.flags = std::move(flags);
  spec.flags.push_back("diagnostics");
  spec.flags.push_back("no-access-log");
  return parse_args(words, spec);
}

// Commands without a FILE-style operand reject stray words instead of silently ignoring them.
void no_positional(const Args& a) {
  if (!a.positional.empty()) throw UsageError("unexpected argument '" + a.positional.front() + "'");
}

// ---- serve ----------------------------------------------------------------------------------

int cmd_serve(const std::vector<std::string>& words) {
  Args a = parse(words, {});
  no_positional(a);
  Settings s = settings_from(a);

  // Signals are taken by one thread with sigwait; every other thread inherits the block.
  sigset_t sigs;
  // The mask is set before the Instance, server and scheduler start threads, so all of them
  // inherit it. Only the signal thread's sigwait then receives SIGINT or SIGTERM, and no worker is
  // killed by the default action.
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // create=true lets serve start on a fresh data folder.
  Instance inst(s, /*create=*/true);
  auto& auth = *inst.auth;
  // Services hold this lambda and a reference to auth, so inst is declared before them and
  // outlives them.
  auto identify = [&auth](const http::Request& r) { return auth.caller_for(r); };

  net::Options netopt;
  netopt.allowed_hosts = s.net_allowed_hosts;
  net::Client net(netopt);
  storage::Options so;
  so.data_dir = s.data_dir;
  so.remove_guards = inst.reg.storage_remove_guards;
  storage::Service storage(*inst.engine, identify, so);
  // Jobs (the trash purge) remove objects through the same service and its guards.
  inst.reg.remove_objects = [&storage](std::string_view bucket, const std::vector<std::string>& keys) {
    storage.remove_objects(bucket, keys);
  };
  functions::Options fo;
  fo.max_body_bytes = s.body_limit;
  functions::Service functions(*inst.engine, inst.reg, inst.bus, identify, fo, &net, &storage);
  rest::Service rest(*inst.engine, inst.reg, identify, inst.bus);
  realtime::Options ro;
  ro.anon_key = auth.anon_key();
  // The realtime hub identifies websocket callers by token rather than by HTTP request.
  realtime::Hub hub(*inst.engine, inst.reg.catalog, inst.bus,
                    [&auth](std::string_view token) { return auth.caller_for_token(token); }, ro);
  jobs::Scheduler scheduler(*inst.engine, inst.reg, inst.bus, &net);

  http::Router router;
  router.add("GET", "/health", [](const http::Request&) { return http::Response::json(200, R"({"status":"ok"})"); });
  router.add("*", "/auth/v1", [&auth](const http::Request& r) { return auth.handle(r); });
  router.add("*", "/rest/v1", [&rest](const http::Request& r) { return rest.handle(r); });
  router.add("*", "/storage/v1", [&storage](const http::Request& r) { return storage.handle(r); });
  router.add("*", "/functions/v1", [&functions](const http::Request& r) { return functions.handle(r); });
  // The page itself, from the instance's own address.
  const std::string public_url = s.effective_public_url();
  // public_url is captured by value, so the route does not depend on s.
  router.add("GET", "/kontorra-config.json", [&auth, public_url](const http::Request&) {
    return http::page_config(public_url, auth.anon_key());
  });
  std::optional<http::StaticFiles> page;
  // An empty --web-dir asks for the default folder, which may be absent; without a folder no page
  // route is added. A folder StaticFiles rejects becomes a BadArgument naming the option.
  if (auto dir = s.web_dir.empty() ? http::default_web_dir() : std::optional<fs::path>(s.web_dir)) {
    try {
      page.emplace(*dir);
    } catch (const std::runtime_error& e) {
      throw BadArgument(std::string("--web-dir: ") + e.what());
    }
    // page is captured by reference; the optional lives until cmd_serve returns, after server.run
    // has ended.
    router.add("*", "/", [&page](const http::Request& r) { return page->serve(r); });
  }

  http::Server::Options ho;
  ho.host = s.host;
  ho.port = s.port;
  ho.body_limit = s.body_limit;
  // Uploads are bounded by storage's own limit (plus room for the multipart framing), not the API's.
  ho.body_limits = {{"/storage/v1/object", std::max(s.body_limit, so.max_upload_bytes + 64 * 1024)}};
  ho.threads = s.threads;
  ho.allowed_origins = s.allowed_origins;
  ho.access_log = s.access_log;
  http::Server server(ho, router);
  server.set_websocket("/realtime/v1/websocket", hub.acceptor());

  // sigs is copied into the thread. stop() makes server.run return on the main thread.
  std::thread signal_thread([&server, sigs] {
    int sig = 0;
    sigwait(&sigs, &sig);
    log::info(std::string("received ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
    server.stop();
  });

  // The scheduler starts before the server blocks in run() and stops only after it returns.
  scheduler.start();
  log::info("kontorra-server listening on " + s.host + ":" + std::to_string(server.port()) + " (public URL " +
            s.effective_public_url() + ", data " + s.data_dir.string() + ")");
  server.run();

  // run() may also end without a signal (it does not today); wake the waiting thread then.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  // The hub and scheduler stop after the server, so no request reaches them after shutdown.
  hub.stop();
  scheduler.stop();
  log::info("stopped");
  return 0;  // the instance closes the database on the way out
}

// ---- admin ----------------------------------------------------------------------------------

void print_link_notice(const std::string& email, const std::string& link) {
  // Shown to the operator only; never written to the log.
  std::cout << "Einmaliger Link zum Setzen des Passworts für " << email << " (gültig 1 Stunde):\n"
            << link << "\n";
}

// Creates the single instance owner and refuses when any user already carries the owner mark.
// create=true prepares a new data folder if needed.
int cmd_create_owner(const std::vector<std::string>& words) {
  Args a = parse(words, {"email", "password", "name", "redirect-to"});
  no_positional(a);
  Settings s = settings_from(a);
  std::string email = a.need("email");
  auto password = a.get("password");
  Instance inst(s, /*create=*/true);
  {
    auto conn = inst.engine->acquire();
    auto r = conn->query("SELECT email FROM auth_users WHERE is_instance_owner = ?", {true});
    if (!r.empty()) throw BadArgument("this instance already has an owner: " + r.scalar_text().value_or("?"));
  }
  // The optional name defaults to empty; without --password the account gets no password and a
  // one-time link is printed below.
  std::string id = inst.auth->create_user(email, password, /*instance_owner=*/true, a.get("name").value_or(""));
  log::info("instance owner created");
  std::cout << "Inhaber angelegt: " << email << " (" << id << ")\n";
  if (!password) print_link_notice(email, inst.auth->password_link(email, a.get("redirect-to").value_or("")));
  return 0;
}

// Adds an account to an existing workspace with a role, creating the account if its email is
// unknown. It prints the resulting ids as one JSON line.
int cmd_add_member(const std::vector<std::string>& words) {
  Args a = parse(words, {"workspace", "email", "role", "password", "name", "redirect-to"});
  no_positional(a);
  Settings s = settings_from(a);
  std::string workspace = a.need("workspace");
  std::string email = a.need("email");
  std::string role = a.need("role");
  auto password = a.get("password");
  // create=false: membership needs an instance and workspace that already exist.
  Instance inst(s, /*create=*/false);

  std::string role_id;
  {
    auto conn = inst.engine->acquire();
    // Checked before the role lookup so a mistyped id gets its own message.
    if (conn->query("SELECT id FROM workspaces WHERE id = ?", {workspace}).empty())
      throw BadArgument("no workspace with id " + workspace);
    // Built-in roles first; otherwise a role of this workspace with that key.
    auto r = conn->query(
        "SELECT id FROM roles WHERE key = ? AND (workspace_id IS NULL OR workspace_id = ?) "
        "ORDER BY CASE WHEN workspace_id IS NULL THEN 0 ELSE 1 END LIMIT 1",
        {role, workspace});
    // Example: if both a built-in and a workspace role use the key admin, the ORDER BY picks the
    // built-in one.
    if (r.empty()) throw BadArgument("no role '" + role + "' in this workspace");
    role_id = r.scalar_text().value_or("");
  }

  bool created = false;
  std::string user_id;
  // An existing account is reused as is; --password and --name do not change it.
  if (auto existing = inst.auth->user_id_by_email(email)) {
    user_id = *existing;
    if (password) std::cerr << "note: the account exists already; its password was left unchanged\n";
  } else {
    user_id = inst.auth->create_user(email, password, false, a.get("name").value_or(""));
    created = true;
  }

  // An existing membership is updated to the new role and active status, otherwise one is
  // inserted. Running the command twice therefore changes the role rather than adding a second
  // row.
  std::string membership_id = db::with_transaction(*inst.engine, true, [&](db::Connection& c) {
    access::Caller server = access::Caller::server_caller();
    changes::Recorder rec;
    Context ctx{server, c, inst.reg.catalog, rec};
    const catalog::Table& members = *inst.reg.catalog.find("workspace_members");
    catalog::Predicate same{"t.workspace_id = ? AND t.user_id = ?", {workspace, user_id}};
    auto rows = data::update(ctx, members, same, json::object{{"role_id", role_id}, {"status", "active"}});
    if (rows.empty())
      rows = data::insert(ctx, members,
                          {json::object{{"workspace_id", workspace}, {"user_id", user_id}, {"role_id", role_id},
                                        {"status", "active"}}});
    // Change events go to the bus from inside the transaction callback, after the write.
    rec.flush(inst.bus);
    return std::string(rows.at(0).at("id").as_string());
  });

  json::object out{{"user_id", user_id},         {"email", email},         {"workspace_id", workspace},
                   {"role", role},               {"role_id", role_id},     {"membership_id", membership_id},
                   {"account_created", created}};
  std::cout << json::serialize(out) << "\n";
  // The link is printed only for a newly created account without a password; existing accounts
  // keep their login.
  if (created && !password)
    print_link_notice(email, inst.auth->password_link(email, a.get("redirect-to").value_or("")));
  return 0;
}

// Lists the mail outbox without opening the database: one tab-separated line per message with
// date, recipient, subject and file name.
int cmd_outbox(const std::vector<std::string>& words) {
  Args a = parse(words, {});
  no_positional(a);
  Settings s = settings_from(a);
  mail::Mailer mailer(mailer_config(s));
  auto entries = mailer.list_outbox();
  if (entries.empty()) {
    std::cout << "(outbox is empty: " << (s.data_dir / "outbox").string() << ")\n";
    return 0;
  }
  for (const auto& e : entries)
    std::cout << e.date << "\t" << e.to << "\t" << e.subject << "\t" << e.file.filename().string() << "\n";
  return 0;
}

// Prints the public URL and anonymous key as JSON.
int cmd_keys(const std::vector<std::string>& words) {
  Args a = parse(words, {});
  no_positional(a);
  Settings s = settings_from(a);
  Instance inst(s, /*create=*/false);
  json::object out{{"url", s.effective_public_url()}, {"anon_key", inst.auth->anon_key()}};
  std::cout << json::serialize(out) << "\n";
  return 0;
}

// The first word picks the subcommand; the remaining words are parsed by it.
int cmd_admin(const std::vector<std::string>& words) {
  if (words.empty()) throw UsageError("admin needs a command: create-owner, add-member, outbox or keys");
  std::vector<std::string> rest(words.begin() + 1, words.end());
  const std::string& sub = words[0];
  if (sub == "create-owner") return cmd_create_owner(rest);
  if (sub == "add-member") return cmd_add_member(rest);
  if (sub == "outbox") return cmd_outbox(rest);
  if (sub == "keys") return cmd_keys(rest);
  throw UsageError("unknown admin command '" + sub + "'");
}

// ---- backup ---------------------------------------------------------------------------------

// On PostgreSQL the backup is a consistent copy into a SQLite file: a data folder holding it as
// kontorra.db runs without PostgreSQL.
int backup_postgres(const Settings& s, const fs::path& target, bool overwrite) {
  // Both outputs are refused unless --overwrite is given. Example: FILE /b/x.db is written as
  // /b/x.db.part and /b/x.db.storage.part, then renamed to x.db and x.db.storage.
  if (fs::exists(target) && !overwrite)
    throw BadArgument(target.string() + " exists already (use --overwrite to replace it)");
  // The stored files go beside the database file, in the data folder's layout, taken in the
  // same snapshot as the rows: FILE → DATA/kontorra.db, FILE.storage → DATA/storage.
  fs::path part = target, files = target, files_part = target;
  part += ".part";
  files += ".storage";
  files_part += ".storage.part";
  if (fs::exists(files) && !overwrite)
    throw BadArgument(files.string() + " exists already (use --overwrite to replace it)");
  std::error_code ec;
  // Leftovers of an earlier interrupted backup are removed before writing.
  fs::remove(part, ec);
  fs::remove_all(files_part, ec);
  Registry reg;
  register_everything(reg, s);
  auto source = db::open_postgres(s.database, 2);
  std::int64_t objects = 0;
  {
    auto copy = db::open_sqlite(part, 1);
    // The callback gets the source connection of the copy, so files are exported from the same
    // snapshot as the rows.
    move_database(*source, *copy, reg, [&](db::Connection& sc, db::Connection&) {
      objects = storage::export_objects_to_folder(sc, s.data_dir, files_part);
    });
    copy->close();
  }
  source->close();
  // The storage folder exists even when no objects were exported, matching the data folder layout.
  fs::create_directories(files_part);
  // The previous storage copy is deleted only once the new one is complete.
  fs::remove_all(files, ec);
  fs::rename(files_part, files);
  // The database file is renamed last, so a finished FILE implies its storage folder is in place.
  fs::rename(part, target);
  log::info("backup written to " + target.string() + " with " + std::to_string(objects) + " stored objects in " +
            files.string());
  std::cout << target.string() << "\n" << files.string() << "\n";
  return 0;
}

int cmd_backup(const std::vector<std::string>& words) {
  Args a = parse(words, {}, {"overwrite"});
  // Exactly one positional word, the target file, is required.
  if (a.positional.size() != 1) throw UsageError("backup needs exactly one target FILE");
  Settings s = settings_from(a);
  fs::path target = a.positional[0];
  // When a database connection string is configured, the backup is copied out of PostgreSQL
  // instead.
  if (!s.database.empty()) return backup_postgres(s, target, a.flag("overwrite"));
  fs::path db_file = s.data_dir / "kontorra.db";
  if (!fs::exists(db_file)) throw BadArgument("no database in " + s.data_dir.string());
  if (fs::exists(target) && !a.flag("overwrite"))
    throw BadArgument(target.string() + " exists already (use --overwrite to replace it)");
  std::error_code ec;
  // With the error_code overload a missing target compares as not equivalent, so new files pass.
  if (fs::equivalent(target, db_file, ec)) throw BadArgument("the backup cannot replace the database itself");
  auto engine = db::open_sqlite(db_file, 1);
  engine->backup_to(target);
  engine->close();
  log::info("backup written to " + target.string());
  std::cout << target.string() << "\n";
  return 0;
}

// ---- move-to-postgres -----------------------------------------------------------------------

int cmd_move_to_postgres(const std::vector<std::string>& words) {
  Args a = parse(words, {"from", "to"});
  no_positional(a);
  fs::path from = a.need("from");
  std::string to = a.need("to");
  fs::path db_file = from / "kontorra.db";
  if (!fs::exists(db_file)) throw BadArgument("no database in " + from.string());
  Settings s;
  s.data_dir = from;
  Registry reg;
  register_everything(reg, s);
  auto source = db::open_sqlite(db_file, 1);
  auto target = db::open_postgres(to, 2);
  std::int64_t objects = 0;
  // The stored files go into the database with the rows, in the same transaction.
  auto report = move_database(*source, *target, reg, [&](db::Connection& sc, db::Connection& tc) {
    objects = storage::move_objects_to_database(sc, tc, from);
  });
  // One line per table with its copied row count, then the number of stored objects.
  for (const auto& t : report.tables) std::cout << t.table << " " << t.rows << "\n";
  std::cout << "objects " << objects << "\n";
  log::info("moved " + std::to_string(report.tables.size()) + " tables and " + std::to_string(objects) +
            " stored objects; the data folder now needs only its secrets");
  target->close();
  source->close();
  return 0;
}

// ---- check-chain ----------------------------------------------------------------------------

// Walks a workspace's audit chain of finalised documents; exit code 1 names the first broken link.
int cmd_check_chain(const std::vector<std::string>& words) {
  // Audits a workspace's chain of finalised documents and prints the result as JSON.
  Args a = parse(words, {"workspace"});
  no_positional(a);
  Settings s = settings_from(a);
  std::string ws = a.need("workspace");
  // The id format is checked before the instance is opened.
  if (!catalog::valid_uuid(ws)) throw BadArgument("--workspace must be a workspace id");
  Instance inst(s, /*create=*/false);
  modules::finance::domain::ChainReport report;
  db::with_transaction(*inst.engine, false, [&](db::Connection& c) {
    // A missing workspace throws inside the callback and surfaces as BadArgument.
    if (c.query("SELECT 1 FROM workspaces WHERE id = ?", {ws}).empty()) throw BadArgument("no workspace with id " + ws);
    auto caller = access::Caller::server_caller();
    changes::Recorder rec;
    Context ctx{caller, c, inst.reg.catalog, rec};
    report = modules::finance::check_chain(ctx, ws);
  });
  json::object out{{"workspace_id", ws}, {"ok", report.ok}, {"documents", report.checked}, {"message", report.message}};
  // The broken document's id and number are added only when a broken link was found.
  if (!report.broken_document_id.empty()) {
    out["broken_document_id"] = report.broken_document_id;
    out["broken_number"] = report.broken_number;
  }
  std::cout << json::serialize(out) << "\n";
  if (!report.ok) log::warn("audit chain of workspace " + ws + " is broken: " + report.message);
  // The exit code lets scripts detect a broken chain without parsing the output.
  return report.ok ? 0 : 1;
}

}  // namespace

// Dispatches on the first word; help, --help and -h print the usage, and anything else unknown
// throws UsageError.
int run_command(const std::vector<std::string>& words) {
  if (words.empty()) throw UsageError("missing command");
  const std::string& cmd = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (cmd == "serve") return cmd_serve(rest);
  if (cmd == "admin") return cmd_admin(rest);
  if (cmd == "backup") return cmd_backup(rest);
  if (cmd == "move-to-postgres") return cmd_move_to_postgres(rest);
  if (cmd == "check-chain") return cmd_check_chain(rest);
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    std::cout << usage_text();
    return 0;
  }
  throw UsageError("unknown command '" + cmd + "'");
}

}  // namespace kt::app
