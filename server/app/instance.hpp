#pragma once
// One opened instance: schema registered, database opened and migrated, auth ready. Every
// command that touches the data goes through this, so serve and admin see the same schema.
#include <memory>

#include "app/config.hpp"
#include "platform/auth/auth.hpp"
#include "platform/changes/change.hpp"
#include "platform/core/registry.hpp"
#include "platform/db/engine.hpp"
#include "platform/db/postgres/change_relay.hpp"
#include "platform/mail/mailer.hpp"

namespace kt::app {

// All tables, procedures, functions and jobs of the product.
void register_everything(Registry& reg, const Settings& s);

mail::Mailer::Config mailer_config(const Settings& s);

class Instance {
 public:
  // create=false refuses a data folder without a database (admin commands on a typo'd path).
  Instance(Settings settings, bool create);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  Settings settings;
  Registry reg;
  std::unique_ptr<db::Engine> engine;
  changes::Bus bus;
  std::unique_ptr<db::postgres::ChangeRelay> relay;  // PostgreSQL: change events to and from other servers
  std::unique_ptr<mail::Mailer> mailer;
  std::unique_ptr<auth::AuthService> auth;
};

}  // namespace kt::app
