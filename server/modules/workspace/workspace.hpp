#pragma once
// Workspace module: profiles, invitations, device presence and the procedures that create
// workspaces and keep the user's preferences.
#include <boost/json.hpp>

#include "platform/core/registry.hpp"

namespace kt::modules::workspace {

namespace json = boost::json;

void register_module(Registry& reg);
void register_schema(Registry& reg);
void register_procedures(Registry& reg);

// Procedures (rpc names in brackets).
json::value create_workspace(Context& ctx, const json::object& args);      // create_workspace
json::value darf_bereich_anlegen(Context& ctx, const json::object& args);  // darf_bereich_anlegen
json::value set_ui_pref(Context& ctx, const json::object& args);           // set_ui_pref
json::value melde_geraet(Context& ctx, const json::object& args);          // melde_geraet

// Creates the caller's profile row when it does not exist yet.
void ensure_profile(Context& ctx);

}  // namespace kt::modules::workspace
