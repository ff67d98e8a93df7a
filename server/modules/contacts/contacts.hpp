#pragma once
// Contacts module: the address book of a workspace — people (`contacts`) and firms (`companies`),
// the find-or-create rule for typed company names, company deletion and the search providers.
#include <boost/json.hpp>

#include "platform/core/registry.hpp"

namespace kt::modules::contacts {

namespace json = boost::json;

void register_module(Registry& reg);
void register_schema(Registry& reg);
void register_procedures(Registry& reg);
void register_search(Registry& reg);
void register_trash(Registry& reg);

// The key a company name is looked up by: trimmed and case-folded (ä/Ä, ß → ss).
std::string company_name_key(std::string_view name);

// Procedures (rpc names in brackets).
json::value resolve_company(Context& ctx, const json::object& args);  // resolve_company
json::value company_impact(Context& ctx, const json::object& args);   // company_impact
json::value delete_company(Context& ctx, const json::object& args);   // delete_company

}  // namespace kt::modules::contacts
