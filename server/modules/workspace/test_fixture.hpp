#pragma once
// A migrated database with the tenant tables and this module, plus accounts with profiles.
#include "modules/modules.hpp"
#include "platform/access/schema.hpp"
#include "platform/access/testing.hpp"

namespace kt::modules::workspace {

class WorkspaceDb : public kt::testing::TestDb {
 public:
  WorkspaceDb()
      : TestDb([](Registry& r) {
          access::register_schema(r);
          modules::register_all(r);
        }) {}

  // An account as the auth layer creates it: the hooks make its profile.
  void account(const std::string& id, const std::string& email, const std::string& name = "") {
    as_server([&](Context& ctx) {
      json::object user{{"id", id}, {"email", email}, {"user_metadata", {{"full_name", name}}}};
      for (auto& fn : reg.account_created) fn(ctx, user);
    });
  }
  template <class Fn>
  auto as_user(const std::string& id, Fn&& fn, bool instance_owner = false) {
    return as(user(id, instance_owner), std::forward<Fn>(fn));
  }
};

template <class Fn>
ApiError error_of(Fn&& fn) {
  try {
    fn();
  } catch (const ApiError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return ApiError(0, "", "");
}

}  // namespace kt::modules::workspace
