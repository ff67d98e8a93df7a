#pragma once
// The channel protocol's frames in both serializer versions: 1.0.0 sends JSON objects,
// 2.0.0 JSON arrays [join_ref, ref, topic, event, payload]. Refs are strings and are echoed as
// received.
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/catalog/catalog.hpp"

namespace kt::realtime {

namespace json = boost::json;

enum class Vsn { v1, v2 };

struct Frame {
  std::optional<std::string> join_ref;
  std::optional<std::string> ref;
  std::string topic;
  std::string event;
  json::value payload;  // an object in every frame this server understands
};

// nullopt for anything that is not a well-formed frame of that version.
std::optional<Frame> decode(std::string_view text, Vsn vsn);
std::string encode(const Frame& f, Vsn vsn);
// Encodes with a payload that is already serialized JSON (change events are built once and
// sent to many channels).
std::string encode_raw(const std::optional<std::string>& join_ref, const std::optional<std::string>& ref,
                       std::string_view topic, std::string_view event, std::string_view payload_json, Vsn vsn);

// ---- change-feed filters: "col=op.value[,col=op.value…]" -------------------------------------
struct Condition {
  enum class Op { eq, neq, lt, lte, gt, gte, in } op;
  const catalog::Column* column;
  std::string value;                // for all but `in`
  std::vector<std::string> values;  // for `in`
};
// Parses against the table's visible columns; returns the reason on failure.
struct ParsedFilter {
  std::vector<Condition> conditions;
  std::string error;
};
ParsedFilter parse_filter(std::string_view filter, const catalog::Table& table);
// Does the row satisfy every condition?
bool matches(const std::vector<Condition>& conditions, const json::object& row);

}  // namespace kt::realtime
