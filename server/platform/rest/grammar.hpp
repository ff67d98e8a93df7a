#pragma once
// The REST query grammar: form-decoding of the query string, the select tree, filters, logic
// trees, ordering and paging. Pure syntax: nothing here looks at the schema, so a name that
// parses may still be unknown; the planner resolves it. Every syntax error is an ApiError 400
// "PGRST100"; recursion is bounded so hostile input cannot exhaust the stack.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt::rest {

struct Param {
  std::string key;
  std::string value;
  bool operator==(const Param&) const = default;
};

// Form decoding as the browser's URLSearchParams encodes: "+" is a space, then %XX. Repeated
// keys stay, in order. An invalid escape is kept literally (as browsers do).
std::vector<Param> form_decode(std::string_view query);
std::string form_unescape(std::string_view s);

// A column reference, optionally followed by a JSON path (-> keeps JSON, ->> yields text) and
// a cast.
struct PathStep {
  std::string key;
  bool text = false;  // ->>
  bool operator==(const PathStep&) const = default;
};

struct Field {
  std::string name;
  std::vector<PathStep> path;
  std::string cast;
  bool operator==(const Field&) const = default;
};

struct SelectItem {
  enum Kind { star, column, embed } kind = column;
  std::string alias;                 // empty: the default name
  Field field;                       // column
  std::string relation;              // embed: table name
  std::string hint;                  // embed: FK name or column after "!"
  bool inner = false;                // embed: !inner
  bool spread = false;               // embed: "..." prefix
  std::vector<SelectItem> children;  // embed: its own select (empty = nothing selected)
  bool operator==(const SelectItem&) const = default;
};

enum class Op { eq, neq, gt, gte, lt, lte, like, ilike, is, in, cs, cd, ov };
std::string_view op_name(Op op);

struct Condition {
  enum Kind { leaf, all, any } kind = leaf;  // all = and(...), any = or(...)
  bool negate = false;
  // leaf
  Field field;
  Op op = Op::eq;
  std::string value;              // like/ilike: "*" already turned into "%"; is: null|true|false|unknown
  std::vector<std::string> list;  // in: the items
  // all / any
  std::vector<Condition> children;
  bool operator==(const Condition&) const = default;
};

struct OrderTerm {
  Field field;
  bool desc = false;
  std::optional<bool> nulls_first;
  bool operator==(const OrderTerm&) const = default;
};

// Filters, order and paging that apply to one level: the top table ("") or an embed addressed
// by its alias/name path ("deals", "deals.items").
struct Scope {
  std::vector<Condition> conditions;  // ANDed
  std::vector<OrderTerm> order;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

struct Query {
  bool has_select = false;
  std::vector<SelectItem> select;                 // as given; empty with has_select=false means "*"
  std::map<std::string, Scope, std::less<>> scopes;  // "" = top level
  std::optional<std::vector<std::string>> columns;   // ?columns=
  std::optional<std::vector<std::string>> on_conflict;
  std::vector<Param> args;  // rpc: keys that are not reserved (only when parsed for a GET rpc)
};

// Limits that keep parsing bounded.
inline constexpr int kMaxEmbedDepth = 16;
inline constexpr int kMaxLogicDepth = 32;
inline constexpr std::int64_t kMaxLimit = 1'000'000;

// Parses a whole raw query string. With rpc_args, keys that are not reserved become `args`
// instead of filters.
Query parse_query(std::string_view raw_query, bool rpc_args = false);

// The pieces, for the planner and for tests.
std::vector<SelectItem> parse_select(std::string_view text);
Condition parse_filter(std::string_view key_field, std::string_view value);
Condition parse_logic(std::string_view value, bool any, bool negate);  // value: "(…)"
std::vector<OrderTerm> parse_order(std::string_view text);
Field parse_field(std::string_view text);
std::vector<std::string> parse_list(std::string_view text);  // "(a,\"b,c\")" and "a,b" forms

}  // namespace kt::rest
