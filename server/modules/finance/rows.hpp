#pragma once
// Small accessors for rows as typed JSON objects, and the workspace profile lookup.
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.hpp"

namespace kt::modules::finance::rows {

namespace json = boost::json;

inline constexpr const char* kSmallBusinessNote = "Gemäß § 19 UStG wird keine Umsatzsteuer berechnet.";

std::string text(const json::object& o, std::string_view key);
std::int64_t integer(const json::object& o, std::string_view key, std::int64_t fallback);
bool boolean(const json::object& o, std::string_view key);
bool is_null(const json::object& o, std::string_view key);
// A decimal column as exact text, whether the engine rendered it as a number or as text.
std::string decimal_text(const json::object& o, std::string_view key);
std::string decimal_text(const json::value& v);
const json::object& object(const json::object& o, std::string_view key);

// Kinds that are paid (payments, open amount, due date): not quotes, order confirmations,
// delivery notes or cancellations.
bool payable_kind(std::string_view kind);

// The workspace row (server rights), nullopt when it does not exist.
std::optional<json::object> workspace(Context& ctx, const std::string& id);

}  // namespace kt::modules::finance::rows
