/*
 * Encodes and decodes channel frames in both serializer versions, and parses and evaluates the
 * filter strings of postgres_changes bindings. decode maps either wire shape onto one Frame,
 * turning numeric refs into strings and a missing payload into an empty object. encode_raw writes
 * either shape directly around an already serialized payload, so a payload built once can go to
 * many sockets. parse_filter turns "col=op.value,…" into Conditions bound to a table's visible
 * columns. matches then checks a row against all of them, comparing by the column's kind rather
 * than as plain text.
 */
#include "platform/realtime/protocol.hpp"

#include <charconv>
#include <cmath>

namespace kt::realtime {

namespace {

// The outer nullopt means the value cannot be a ref, and an empty inner optional means JSON null.
// Integers become decimal strings, so a ref of 7 is echoed as "7". Floats, booleans, objects and
// arrays are refused.
std::optional<std::optional<std::string>> ref_of(const json::value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (v.is_string()) return std::optional<std::string>{std::string(v.as_string())};
  if (v.is_int64()) return std::optional<std::string>{std::to_string(v.as_int64())};
  if (v.is_uint64()) return std::optional<std::string>{std::to_string(v.as_uint64())};
  return std::nullopt;
}

// Serializes the ref as a JSON string, so quotes and backslashes are escaped; an absent ref is
// written as a bare null.
void append_ref(std::string& out, const std::optional<std::string>& r) {
  if (r) out += json::serialize(json::string(*r));
  else out += "null";
}

}  // namespace

// Parse errors return nullopt rather than throwing. In v2 the frame must be an array of exactly
// five elements. In v1 any absent key reads as null, so a heartbeat without join_ref decodes with
// an empty join_ref.
std::optional<Frame> decode(std::string_view text, Vsn vsn) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  Frame f;
  const json::value *jr, *ref, *topic, *event, *payload;
  if (vsn == Vsn::v2) {
    if (!v.is_array() || v.as_array().size() != 5) return std::nullopt;
    auto& a = v.as_array();
    jr = &a[0], ref = &a[1], topic = &a[2], event = &a[3], payload = &a[4];
  } else {
    if (!v.is_object()) return std::nullopt;
    auto& o = v.as_object();
    // Static, so the pointer that get returns stays valid after the lambda has returned.
    static const json::value null_value;
    auto get = [&](const char* k) { auto* p = o.if_contains(k); return p ? p : &null_value; };
    jr = get("join_ref"), ref = get("ref"), topic = get("topic"), event = get("event"), payload = get("payload");
  }
  auto j = ref_of(*jr);
  auto r = ref_of(*ref);
  // topic and event must be strings, while payload may be any JSON. Only a null or absent payload
  // is replaced with an empty object.
  if (!j || !r || !topic->is_string() || !event->is_string()) return std::nullopt;
  f.join_ref = *j;
  f.ref = *r;
  f.topic = std::string(topic->as_string());
  f.event = std::string(event->as_string());
  f.payload = payload->is_null() ? json::value(json::object()) : *payload;
  return f;
}

std::string encode_raw(const std::optional<std::string>& join_ref, const std::optional<std::string>& ref,
                       std::string_view topic, std::string_view event, std::string_view payload_json, Vsn vsn) {
  std::string out;
  // Reserves room for the payload and topic plus a margin for refs, event and punctuation, so
  // large change payloads do not force regrowth.
  out.reserve(payload_json.size() + topic.size() + 64);
  if (vsn == Vsn::v2) {
    out += '[';
    append_ref(out, join_ref);
    out += ',';
    append_ref(out, ref);
    out += ',';
    out += json::serialize(json::string(topic));
    out += ',';
    out += json::serialize(json::string(event));
    out += ',';
    // The payload is appended verbatim, so the caller must pass valid serialized JSON.
    out += payload_json;
    out += ']';
  } else {
    out += "{\"join_ref\":";
    append_ref(out, join_ref);
    out += ",\"ref\":";
    append_ref(out, ref);
    out += ",\"topic\":";
    out += json::serialize(json::string(topic));
    out += ",\"event\":";
    out += json::serialize(json::string(event));
    out += ",\"payload\":";
    out += payload_json;
    out += '}';
  }
  return out;
}

std::string encode(const Frame& f, Vsn vsn) {
  return encode_raw(f.join_ref, f.ref, f.topic, f.event, json::serialize(f.payload), vsn);
}

// ---- filters ---------------------------------------------------------------------------------

namespace {

// Only these lowercase names are operators. Names such as like or is, or any other spelling, make
// parse_filter report an error.
std::optional<Condition::Op> op_of(std::string_view s) {
  using Op = Condition::Op;
  if (s == "eq") return Op::eq;
  if (s == "neq") return Op::neq;
  if (s == "lt") return Op::lt;
  if (s == "lte") return Op::lte;
  if (s == "gt") return Op::gt;
  if (s == "gte") return Op::gte;
  if (s == "in") return Op::in;
  return std::nullopt;
}

// Trims spaces at both ends, then strips one pair of surrounding double quotes, so ` "x,y" `
// becomes x,y. Inner quotes are left untouched.
std::string unquote(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// Splits on commas outside parentheses.
std::vector<std::string_view> split_top(std::string_view s) {
  std::vector<std::string_view> parts;
  int depth = 0;
  // A double quote toggles a quoted state in which commas and parentheses do not count, so
  // label=in.("x,y",z) stays one part. The returned views point into the caller's text.
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') quoted = !quoted;
    else if (!quoted && c == '(') ++depth;
    else if (!quoted && c == ')') --depth;
    else if (!quoted && depth == 0 && c == ',') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The tail after the last comma is always added. A text without commas yields one part, and a
  // trailing comma yields an empty last part.
  parts.push_back(s.substr(start));
  return parts;
}

// The loop runs one past the end so the last item is emitted too. Commas inside quotes do not
// split, and each item is unquoted, so the inner text 1,5,7 gives three items.
std::vector<std::string> split_list(std::string_view s) {
  std::vector<std::string> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] == '"') quoted = !quoted;
    if (i == s.size() || (!quoted && s[i] == ',')) {
      out.push_back(unquote(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

// The whole text must parse and the result must be finite, so 5abc, inf and nan are refused.
bool parse_number(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out);
}

// Three-way comparison of a row value with a filter text; nullopt when not comparable
// (NULL, nested JSON, or text that is not of the column's kind).
std::optional<int> compare(const catalog::Column& c, const json::value& v, const std::string& text) {
  // NULL and nested values are never comparable, so every operator fails on them, neq included.
  if (v.is_null() || v.is_object() || v.is_array()) return std::nullopt;
  // Accepts true, t, false and f. Subtracting the ints orders false before true.
  if (v.is_bool()) {
    bool b;
    if (text == "true" || text == "t") b = true;
    else if (text == "false" || text == "f") b = false;
    else return std::nullopt;
    return int(v.as_bool()) - int(b);
  }
  if (v.is_number()) {
    // An int64 row value is first compared as an integer so large values keep exact order. If the
    // text is not a whole integer, as with 4.5, both sides fall back to doubles. For example, row
    // n=5 against gt.10 gives -1, numeric rather than text order.
    if (v.is_int64()) {
      std::int64_t want;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
      if (ec == std::errc() && p == text.data() + text.size()) return v.as_int64() < want ? -1 : v.as_int64() > want;
    }
    double want, have = v.to_number<double>();
    if (!parse_number(text, want)) return std::nullopt;
    return have < want ? -1 : have > want;
  }
  std::string_view have = v.as_string();
  std::string want = text;
  using catalog::Type;
  // Both timestamp sides go through catalog::normalize_timestamp before comparing. If either side
  // fails to normalize, the pair is not comparable.
  if (c.type == Type::timestamp) {
    auto a = catalog::normalize_timestamp(have);
    auto b = catalog::normalize_timestamp(text);
    if (!a || !b) return std::nullopt;
    return a->compare(*b) < 0 ? -1 : a->compare(*b) > 0;
  }
  // Decimal and integer values that arrive as strings compare numerically.
  if (c.type == Type::decimal || c.type == Type::integer) {
    double a, b;
    if (!parse_number(have, a) || !parse_number(text, b)) return std::nullopt;
    return a < b ? -1 : a > b;
  }
  if (c.type == Type::uuid) {
    // uuids compare case-insensitively
    std::string a(have);
    for (auto& ch : a) ch = char(std::tolower((unsigned char)ch));
    for (auto& ch : want) ch = char(std::tolower((unsigned char)ch));
    return a.compare(want) < 0 ? -1 : a.compare(want) > 0;
  }
  // Any other string compares byte-wise. Every branch clamps its result to -1, 0 or 1.
  int r = have.compare(want);
  return r < 0 ? -1 : r > 0;
}

}  // namespace

// An empty or all-space filter gives no conditions, which match every row. Each part splits at its
// first '=' and the first '.' after that, so values may themselves hold dots. The first bad part
// sets error and stops, but conditions parsed before it stay in out, so callers must check error.
ParsedFilter parse_filter(std::string_view filter, const catalog::Table& table) {
  ParsedFilter out;
  if (filter.find_first_not_of(' ') == std::string_view::npos) return out;
  for (std::string_view part : split_top(filter)) {
    std::size_t eq = part.find('=');
    std::size_t dot = eq == std::string_view::npos ? eq : part.find('.', eq + 1);
    if (eq == std::string_view::npos || dot == std::string_view::npos) {
      out.error = "invalid filter \"" + std::string(part) + "\"";
      return out;
    }
    std::string col(part.substr(0, eq));
    while (!col.empty() && col.front() == ' ') col.erase(col.begin());
    // A hidden column is refused with the same message as an absent one.
    const catalog::Column* c = table.column(col);
    if (!c || c->hidden) {
      out.error = "unknown column \"" + col + "\" in filter";
      return out;
    }
    auto op = op_of(part.substr(eq + 1, dot - eq - 1));
    if (!op) {
      out.error = "unsupported filter operator \"" + std::string(part.substr(eq + 1, dot - eq - 1)) + "\"";
      return out;
    }
    Condition cond{*op, c, {}, {}};
    std::string_view value = part.substr(dot + 1);
    // in needs parenthesized content. An empty or all-space list gives no values, which match
    // nothing, and more than 100 items is an error.
    if (*op == Condition::Op::in) {
      if (value.size() < 2 || value.front() != '(' || value.back() != ')') {
        out.error = "in filter needs a list in parentheses";
        return out;
      }
      std::string_view inner = value.substr(1, value.size() - 2);
      if (inner.find_first_not_of(' ') != std::string_view::npos) cond.values = split_list(inner);
      if (cond.values.size() > 100) {
        out.error = "in filter allows at most 100 values";
        return out;
      }
    } else {
      // Other operators take the rest verbatim after unquoting. A value such as x,y never arrives
      // here whole, because split_top has already cut it at the comma.
      cond.value = unquote(value);
    }
    out.conditions.push_back(std::move(cond));
  }
  return out;
}

// Every condition must hold. A column missing from the row fails, and an in condition passes when
// any one item compares equal. A value that is not comparable fails every other operator.
bool matches(const std::vector<Condition>& conditions, const json::object& row) {
  using Op = Condition::Op;
  for (const auto& c : conditions) {
    auto* v = row.if_contains(c.column->name);
    if (!v) return false;
    if (c.op == Op::in) {
      bool any = false;
      for (const auto& item : c.values) {
        auto r = compare(*c.column, *v, item);
        if (r && *r == 0) { any = true; break; }
      }
      if (!any) return false;
      continue;
    }
    auto r = compare(*c.column, *v, c.value);
    if (!r) return false;
    bool ok = false;
    switch (c.op) {
      case Op::eq: ok = *r == 0; break;
      case Op::neq: ok = *r != 0; break;
      case Op::lt: ok = *r < 0; break;
      case Op::lte: ok = *r <= 0; break;
      case Op::gt: ok = *r > 0; break;
      case Op::gte: ok = *r >= 0; break;
      case Op::in: break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace kt::realtime
