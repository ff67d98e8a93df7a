/*
 * Opens one instance of the server. It registers the schema, opens either the SQLite file in the
 * data folder or PostgreSQL, migrates it, and builds the mailer and the auth service on top. The
 * constructor's order matters: the registry is filled before migrate reads it, and the engine
 * exists before the relay and the auth service are built on it. The destructor resets auth before
 * closing the engine.
 */
#include "app/instance.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "modules/documents/documents.hpp"
#include "modules/modules.hpp"
#include "modules/workspace/functions/einladung.hpp"
#include "platform/access/schema.hpp"
#include "platform/core/migrate.hpp"
#include "platform/functions/functions.hpp"
#include "platform/http/log.hpp"
#include "platform/storage/storage.hpp"

namespace kt::app {

namespace fs = std::filesystem;

// The diagnostic functions are registered only when the settings flag is on.
void register_everything(Registry& reg, const Settings& s) {
  access::register_schema(reg);
  auth::register_schema(reg);
  storage::register_schema(reg);
  modules::register_all(reg);
  if (s.diagnostics) {
    functions::register_diagnostics(reg);
    modules::documents::register_diagnostics(reg);
  }
}

namespace {

// The SMTP password is a secret: it lives in DATA/secrets/smtp_password (0600), never in
// config.json or on the command line.
std::string read_smtp_password(const fs::path& data_dir) {
  // A missing file gives an empty password. Trailing CR and LF are stripped, so a file saved with
  // a final newline still works.
  std::ifstream in(data_dir / "secrets" / "smtp_password", std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string p = ss.str();
  while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
  return p;
}

}  // namespace

mail::Mailer::Config mailer_config(const Settings& s) {
  mail::Mailer::Config c;
  c.outbox_dir = s.data_dir / "outbox";
  c.smtp_url = s.smtp_url;
  c.smtp_user = s.smtp_user;
  // The password file is read only when an SMTP URL is set. An empty mail_from keeps Config's own
  // default sender.
  if (!s.smtp_url.empty()) c.smtp_password = read_smtp_password(s.data_dir);
  if (!s.mail_from.empty()) c.from = s.mail_from;
  return c;
}

Instance::Instance(Settings s, bool create) : settings(std::move(s)) {
  const fs::path db_file = settings.data_dir / "kontorra.db";
  // The existence check applies only in SQLite mode with create false. With a database conninfo no
  // local file is required.
  if (!create && settings.database.empty() && !fs::exists(db_file))
    throw BadArgument("no instance in " + settings.data_dir.string() + " (run 'kontorra-server admin create-owner' first)");
  std::error_code ec;
  fs::create_directories(settings.data_dir, ec);
  if (ec) throw std::runtime_error("cannot create data folder " + settings.data_dir.string() + ": " + ec.message());
  ::chmod(settings.data_dir.c_str(), 0700);

  register_everything(reg, settings);
  engine = settings.database.empty() ? db::open_sqlite(db_file) : db::open_postgres(settings.database);
  int applied = migrate(*engine, reg);
  if (applied > 0) log::info("database: " + std::to_string(applied) + " migration(s) applied");
  // The change relay is created only when the engine really is a PostgreSQL engine.
  if (auto* pg = dynamic_cast<db::postgres::PgEngine*>(engine.get()))
    relay = std::make_unique<db::postgres::ChangeRelay>(*pg, bus, reg.catalog);

  mailer = std::make_unique<mail::Mailer>(mailer_config(settings));
  auth::AuthConfig ac;
  ac.data_dir = settings.data_dir;
  ac.public_url = settings.effective_public_url();
  // Wildcard "*" entries of the CORS list are not added as redirect targets, because they are not
  // concrete origins.
  ac.allowed_redirect_origins = settings.redirect_origins;
  // The page's origins may receive the session after a mailed link.
  for (const auto& o : settings.allowed_origins)
    if (o != "*") ac.allowed_redirect_origins.push_back(o);
  auth = std::make_unique<auth::AuthService>(*engine, reg, bus, *mailer, ac);
  // The invitation lifetime is invitation_days times 24 hours, so the default of 7 gives 168
  // hours.
  modules::workspace::register_einladung(reg, *auth, *mailer, {std::chrono::hours(24) * settings.invitation_days});
}

// The auth service is built on the engine, so it is destroyed first, and the engine is closed
// explicitly afterwards.
Instance::~Instance() {
  auth.reset();
  if (engine) engine->close();
}

}  // namespace kt::app
