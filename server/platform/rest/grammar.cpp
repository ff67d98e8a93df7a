// Parser of the REST query grammar. See grammar.hpp for the shape of the result.
#include "platform/rest/grammar.hpp"

#include <algorithm>
#include <charconv>

#include "platform/core/error.hpp"

namespace kt::rest {
namespace {

// Every syntax error in this parser goes through here, so all of them surface as ApiError 400 with
// code "PGRST100". Because the function is [[noreturn]], callers can use it inside a condition
// without writing a return path afterwards.
[[noreturn]] void fail(const std::string& message, std::optional<std::string> details = std::nullopt) {
  throw ApiError(400, "PGRST100", message, std::move(details));
}

// Returns the value of one hex digit (0 to 15), or -1 for any other character. form_unescape
// checks both digits for >= 0 before it decodes an escape.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// substr never throws here because the start is 0. When s is shorter than p, the result is just s,
// which cannot equal p, so the function returns false.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Lowercases ASCII only; non-ASCII bytes such as UTF-8 sequences pass through unchanged. This is
// used so that "is.TRUE" is stored as "true".
std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

// Strips only spaces and tabs. Newlines are kept, unlike SelectParser::skip_ws, which also skips
// '\n'.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Does a linear, case-sensitive exact match over the 13 operator names. It returns nullopt for
// anything else, and leaf then reports it as an unknown operator.
std::optional<Op> op_from(std::string_view s) {
  static constexpr std::pair<std::string_view, Op> ops[] = {
      {"eq", Op::eq},     {"neq", Op::neq},     {"gt", Op::gt}, {"gte", Op::gte}, {"lt", Op::lt},
      {"lte", Op::lte},   {"like", Op::like},   {"ilike", Op::ilike}, {"is", Op::is}, {"in", Op::in},
      {"cs", Op::cs},     {"cd", Op::cd},       {"ov", Op::ov}};
  for (auto& [n, o] : ops) if (n == s) return o;
  return std::nullopt;
}

// Splits at top-level commas: not inside double quotes (with backslash escapes), parentheses or
// braces.
std::vector<std::string_view> split_top(std::string_view s) {
  std::vector<std::string_view> out;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // A backslash inside quotes skips the next character, so an escaped quote does not end the
      // quoted state. A backslash in the last position skips nothing.
      if (c == '\\' && i + 1 < s.size()) ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    // All three kinds of bracket share one depth counter, and depth never drops below zero. A
    // stray closing bracket is therefore ignored rather than making later commas nested.
    if (c == '"') quoted = true;
    else if (c == '(' || c == '{' || c == '[') ++depth;
    else if (c == ')' || c == '}' || c == ']') { if (depth > 0) --depth; }
    else if (c == ',' && depth == 0) {
      // Segments are views into s, and empty segments are kept ("a,,b" gives "a", "", "b"). This
      // lets each caller reject empty terms in its own words.
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last segment is always pushed. Empty input therefore yields one empty view, and "a,"
  // yields {"a", ""}.
  out.push_back(s.substr(start));
  return out;
}

// Removes surrounding double quotes and resolves \" and \\ escapes; unquoted text is returned as is.
std::string unquote(std::string_view s) {
  // Text that is shorter than two characters, or not quoted at both ends, comes back unchanged. A
  // lone leading quote such as "\"a" keeps its quote.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
  std::string r;
  s = s.substr(1, s.size() - 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
    r += s[i];
  }
  return r;
}

std::int64_t parse_count(std::string_view name, std::string_view v) {
  std::int64_t n = 0;
  // from_chars must consume the whole text. "1.5" stops at the '.', "abc" and "" give an error
  // code, overflow gives result_out_of_range, and "-1" parses but is caught by the n < 0 test.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0)
    fail("failed to parse " + std::string(name) + " parameter (" + std::string(v) + ")",
         "expected a non-negative integer");
  if (n > kMaxLimit) fail(std::string(name) + " is larger than " + std::to_string(kMaxLimit));
  return n;
}

// ---- select ------------------------------------------------------------------------------
class SelectParser {
 public:
  // Holds only a view, so the select text must outlive the parser.
  explicit SelectParser(std::string_view s) : s_(s) {}

  std::vector<SelectItem> parse() {
    auto items = list(0);
    skip_ws();
    // item stops at whitespace or any other non-name character, so leftovers are caught here. For
    // example, "a b" reports unexpected "b" and "a)" reports unexpected ")".
    if (i_ != s_.size()) error("unexpected \"" + std::string(1, s_[i_]) + "\"");
    return items;
  }

 private:
  // s_ is the whole select text and i_ is the cursor into it. i_ only advances after a bounds
  // check, so it never passes s_.size().
  std::string_view s_;
  std::size_t i_ = 0;

  // The message quotes the entire select text, and the details give the byte offset i_ where
  // parsing stopped.
  [[noreturn]] void error(const std::string& what) {
    fail("failed to parse select parameter (" + std::string(s_) + ")",
         what + " at position " + std::to_string(i_));
  }
  void skip_ws() { while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n')) ++i_; }
  // substr clamps at the end of the text, so at() simply returns false when fewer than t.size()
  // characters remain.
  bool at(std::string_view t) const { return s_.substr(i_, t.size()) == t; }
  bool eat(std::string_view t) {
    if (!at(t)) return false;
    i_ += t.size();
    return true;
  }

  // Characters allowed in an unquoted name. '-', '>' and brackets other than parentheses are
  // allowed, so ident must stop explicitly before "->".
  static bool bare(char c) {
    return !(c == ',' || c == '(' || c == ')' || c == '!' || c == ':' || c == '"' || c == '.' ||
             c == ' ' || c == '\t' || c == '\n' || c == '*');
  }

  std::string ident() {
    skip_ws();
    // In a quoted name a backslash escapes any following character. Reaching the end before the
    // closing quote, or reading an empty quoted name, is an error.
    if (i_ < s_.size() && s_[i_] == '"') {
      std::string r;
      ++i_;
      while (i_ < s_.size() && s_[i_] != '"') {
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
        r += s_[i_++];
      }
      if (!eat("\"")) error("unterminated quoted name");
      if (r.empty()) error("empty name");
      return r;
    }
    std::size_t start = i_;
    while (i_ < s_.size() && bare(s_[i_]) && !(s_[i_] == '-' && at("->"))) ++i_;
    if (i_ == start) error(i_ < s_.size() ? "expected a name, got \"" + std::string(1, s_[i_]) + "\"" : "expected a name");
    return std::string(s_.substr(start, i_ - start));
  }

  std::vector<SelectItem> list(int depth) {
    // Each nested embed calls list with depth + 1, so this check bounds the recursion. Input like
    // 100000 copies of "a(" fails at depth 17 instead of exhausting the stack.
    if (depth > kMaxEmbedDepth) error("embedding nested too deeply");
    std::vector<SelectItem> items;
    skip_ws();
    // Returns an empty list at the end of the text or at ')'. This is how "" and "rel()" parse,
    // whereas "a,,b" still fails because a name is expected after the comma.
    if (i_ == s_.size() || s_[i_] == ')') return items;  // empty select / empty embed
    for (;;) {
      items.push_back(item(depth));
      skip_ws();
      if (!eat(",")) break;
    }
    return items;
  }

  SelectItem item(int depth) {
    skip_ws();
    SelectItem it;
    // "*" is a complete item. No alias can precede it, because ident stops at '*' and fails.
    if (eat("*")) {
      it.kind = SelectItem::star;
      return it;
    }
    // The "..." prefix is recorded first and checked at the column branch, because only embeds may
    // be spread. '.' is not a name character, so ident cannot swallow it.
    if (eat("...")) it.spread = true;
    std::string first = ident();
    skip_ws();
    // A single colon marks an alias, while "::" is a cast. This is why "amount::text" does not
    // treat "amount" as an alias.
    if (at(":") && !at("::")) {
      ++i_;
      it.alias = std::move(first);
      first = ident();
      skip_ws();
    }
    if (at("!") || at("(")) {
      it.kind = SelectItem::embed;
      it.relation = std::move(first);
      // "inner" sets the flag and "left" is accepted but leaves nothing behind, so "x!left(a)"
      // equals "x(a)". Any other word is the hint, and a second such word fails, as in
      // "a!b!c!d(x)".
      while (eat("!")) {
        std::string h = ident();
        if (h == "inner") it.inner = true;
        else if (h == "left") {}
        else if (it.hint.empty()) it.hint = std::move(h);
        else error("more than one hint");
        skip_ws();
      }
      if (!eat("(")) error("expected \"(\" after embedded relation");
      it.children = list(depth + 1);
      skip_ws();
      if (!eat(")")) error("expected \")\"");
      // A bare "count()" with no hint gets its own error code, PGRST123. "count(a)" or "count!h()"
      // still parse as ordinary embeds.
      if (it.relation == "count" && it.children.empty() && it.hint.empty())
        throw ApiError(400, "PGRST123", "Use of aggregate functions is not allowed");
      return it;
    }
    if (it.spread) error("spread needs an embedded relation");
    it.kind = SelectItem::column;
    it.field.name = std::move(first);
    for (;;) {
      skip_ws();
      // "->>" is tried before "->" because "->" is its prefix. Each step calls ident, so "a->"
      // fails for lack of a key.
      if (eat("->>")) it.field.path.push_back({ident(), true});
      else if (eat("->")) it.field.path.push_back({ident(), false});
      else break;
      if (it.field.path.size() > 32) error("JSON path too long");
    }
    skip_ws();
    // The cast comes after any JSON path, so "k:meta->a->>b::text" gives the name meta, the path
    // [a, >>b] and the cast text.
    if (eat("::")) it.field.cast = ident();
    return it;
  }
};

Field parse_field_impl(std::string_view text, const char* what) {
  Field f;
  // Only the text before the first "->" can hold the column name. Any "::cast" there is split off
  // before the name is trimmed and unquoted.
  auto pos = text.find("->");
  auto head = text.substr(0, pos);
  auto cpos = head.find("::");
  if (cpos != std::string_view::npos) {
    f.cast = std::string(head.substr(cpos + 2));
    head = head.substr(0, cpos);
  }
  f.name = unquote(trim(head));
  if (f.name.empty()) fail(std::string("failed to parse ") + what + " (" + std::string(text) + ")", "missing column name");
  // Each pass starts text at an arrow: it chooses "->>" or "->", then takes the key up to the next
  // arrow. For example, "meta->a->>b" yields steps a (JSON) and b (text).
  while (pos != std::string_view::npos) {
    text = text.substr(pos);
    bool as_text = starts_with(text, "->>");
    text.remove_prefix(as_text ? 3 : 2);
    pos = text.find("->");
    auto key = text.substr(0, pos);
    // A cast is taken only from the last key, and it overrides a cast found in the head. Keys are
    // unquoted but not trimmed.
    if (pos == std::string_view::npos) {
      auto c = key.find("::");
      if (c != std::string_view::npos) {
        f.cast = std::string(key.substr(c + 2));
        key = key.substr(0, c);
      }
    }
    std::string k = unquote(key);
    // An arrow with nothing after it, as in "a->" or "a->->b", leaves an empty key and is
    // rejected. The path is capped at 32 steps, like in SelectParser.
    if (k.empty()) fail(std::string("failed to parse ") + what + " (" + std::string(text) + ")", "empty JSON key");
    f.path.push_back({std::move(k), as_text});
    if (f.path.size() > 32) fail("JSON path too long");
  }
  return f;
}

// "[not.]op.value" → leaf condition on `field`. In logic trees values may be double-quoted.
Condition leaf(Field field, std::string_view value, bool in_logic, std::string_view whole) {
  Condition c;
  c.field = std::move(field);
  auto bad = [&](const std::string& why) -> void {
    fail("failed to parse filter (" + std::string(whole) + ")", why);
  };
  // Only one "not." is stripped. "not.not.eq.1" therefore fails with unknown operator "not".
  if (starts_with(value, "not.")) {
    c.negate = true;
    value.remove_prefix(4);
  }
  auto dot = value.find('.');
  auto opname = value.substr(0, dot);
  auto op = op_from(opname);
  // bad always throws through fail, so *op below is only reached when the operator is known. "eq"
  // with no dot gets past the first check and fails on the second.
  if (!op) bad("unknown operator \"" + std::string(opname) + "\"");
  if (dot == std::string_view::npos) bad("missing value after operator \"" + std::string(opname) + "\"");
  c.op = *op;
  // rest is everything after the operator's dot, including further dots and commas. At the top
  // level, "eq.a.b,c(d)" keeps "a.b,c(d)" as the value.
  auto rest = value.substr(dot + 1);
  switch (c.op) {
    case Op::in:
      c.list = parse_list(rest);
      break;
    case Op::is: {
      // Inside a logic tree the value may be quoted, so it is unquoted before lowercasing. The
      // stored value is always one of the four lowercase words.
      auto v = lower(in_logic ? std::string_view(unquote(rest)) : rest);
      if (v != "null" && v != "true" && v != "false" && v != "unknown")
        bad("\"is\" accepts null, true, false or unknown");
      c.value = v;
      break;
    }
    case Op::like:
    case Op::ilike:
      c.value = in_logic ? unquote(rest) : std::string(rest);
      // '*' becomes the SQL wildcard '%' after unquoting, so "*ab*" becomes "%ab%". A literal '%'
      // passes through unchanged.
      std::replace(c.value.begin(), c.value.end(), '*', '%');
      break;
    default:
      // Other operators keep the value text without checking it. For example, "cs.{a,b}" stores
      // "{a,b}".
      c.value = in_logic ? unquote(rest) : std::string(rest);
  }
  return c;
}

// logic_item and logic_body call each other, one level of grouping per call pair.
Condition logic_body(std::string_view body, bool any, bool negate, int depth, std::string_view whole);

Condition logic_item(std::string_view item, int depth, std::string_view whole) {
  item = trim(item);
  bool negate = false;
  auto rest = item;
  // "not." here only negates a following and(...) or or(...) group. A leaf is parsed from the full
  // item below, so leaf negation is written after the column, as in "a.not.eq.1".
  if (starts_with(rest, "not.")) {
    rest.remove_prefix(4);
    negate = true;
  }
  for (auto [word, any] : {std::pair{std::string_view("and"), false}, std::pair{std::string_view("or"), true}}) {
    // The keyword must be directly followed by "(". Otherwise an item such as "and.eq.1" is read
    // as a filter on a column named "and".
    if (starts_with(rest, word) && rest.substr(word.size(), 1) == "(")
      return logic_body(rest.substr(word.size()), any, negate, depth + 1, whole);
  }
  // column[->path].[not.]op.value
  auto p = item.find('.');
  // The column ends at the first dot, so a leaf needs text before it. "(a)" and an empty item from
  // a trailing comma both fail here.
  if (p == std::string_view::npos || p == 0)
    fail("failed to parse logic tree (" + std::string(whole) + ")", "expected column.operator.value in \"" + std::string(item) + "\"");
  Field f = parse_field_impl(item.substr(0, p), "logic tree");
  return leaf(std::move(f), item.substr(p + 1), true, whole);
}

Condition logic_body(std::string_view body, bool any, bool negate, int depth, std::string_view whole) {
  // depth grows by one for each nested group, which bounds the recursion. Fifty nested "and("
  // groups fail at depth 33.
  if (depth > kMaxLogicDepth) fail("failed to parse logic tree (" + std::string(whole) + ")", "nested too deeply");
  body = trim(body);
  // The whole body must be wrapped in one pair of parentheses. An input like "(and(a.eq.1)" passes
  // at the top, but its inner "(a.eq.1" does not end in ')' and fails.
  if (body.size() < 2 || body.front() != '(' || body.back() != ')')
    fail("failed to parse logic tree (" + std::string(whole) + ")", "expected a parenthesised list");
  auto inner = body.substr(1, body.size() - 2);
  Condition c;
  c.kind = any ? Condition::any : Condition::all;
  c.negate = negate;
  if (trim(inner).empty()) fail("failed to parse logic tree (" + std::string(whole) + ")", "empty condition list");
  // split_top ignores commas inside quotes and nested groups, so each part is exactly one leaf or
  // one group.
  for (auto part : split_top(inner)) c.children.push_back(logic_item(part, depth, whole));
  return c;
}

// Keys that stay query controls even when rpc_args is set. "not.or" and "not.and" appear because
// parse_query passes them whole as last.
bool reserved_top(std::string_view k) {
  return k == "select" || k == "order" || k == "limit" || k == "offset" || k == "or" || k == "and" ||
         k == "not.or" || k == "not.and" || k == "columns" || k == "on_conflict";
}

std::vector<std::string> name_list(std::string_view v, const char* what) {
  std::vector<std::string> out;
  for (auto part : split_top(v)) {
    // Each name is trimmed, then unquoted, and must not be empty. An empty value also fails,
    // because split_top returns one empty part for it.
    auto n = unquote(trim(part));
    if (n.empty()) fail(std::string("failed to parse ") + what + " parameter (" + std::string(v) + ")", "empty name");
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

std::string_view op_name(Op op) {
  switch (op) {
    case Op::eq: return "eq";
    case Op::neq: return "neq";
    case Op::gt: return "gt";
    case Op::gte: return "gte";
    case Op::lt: return "lt";
    case Op::lte: return "lte";
    case Op::like: return "like";
    case Op::ilike: return "ilike";
    case Op::is: return "is";
    case Op::in: return "in";
    case Op::cs: return "cs";
    case Op::cd: return "cd";
    case Op::ov: return "ov";
  }
  // Reached only for a value outside the enumerators, since the switch covers all of them.
  return "?";
}

std::string form_unescape(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // '+' is handled before percent decoding, so "%2B" still yields a literal '+'.
    if (c == '+') r += ' ';
    else if (c == '%' && i + 2 < s.size() + 0 && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      // The decoded byte may be any value. Multi-byte UTF-8 such as "%C3%BC" is rebuilt one byte
      // at a time.
      r += char(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else r += c;
  }
  return r;
}

std::vector<Param> form_decode(std::string_view query) {
  std::vector<Param> out;
  std::size_t start = 0;
  // Using <= lets the text after the last '&' be processed. start = amp + 1 then passes the end
  // and stops the loop. Empty parts from "&&" are skipped.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    auto part = query.substr(start, amp - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      // A key with no '=' gets an empty value. Otherwise only the first '=' splits, so the value
      // may contain '='.
      if (eq == std::string_view::npos) out.push_back({form_unescape(part), ""});
      else out.push_back({form_unescape(part.substr(0, eq)), form_unescape(part.substr(eq + 1))});
    }
    start = amp + 1;
  }
  return out;
}

std::vector<SelectItem> parse_select(std::string_view text) { return SelectParser(text).parse(); }

Field parse_field(std::string_view text) { return parse_field_impl(text, "filter"); }

std::vector<std::string> parse_list(std::string_view text) {
  auto bad = [&](const std::string& why) { fail("failed to parse filter (in." + std::string(text) + ")", why); };
  // The list must be in parentheses, so "in.a,b" fails. "in.()" becomes an empty list.
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') bad("expected a list in parentheses: (a,b)");
  auto s = text.substr(1, text.size() - 2);
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t i = 0;
  for (;;) {
    std::string item;
    if (i < s.size() && s[i] == '"') {
      // Quoted item. The client quotes naively (inner quotes unescaped), so a quote only closes
      // the item when a comma or the end follows it.
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
          item += s[i + 1];
          i += 2;
        } else if (c == '"' && (i + 1 == s.size() || s[i + 1] == ',')) {
          ++i;
          closed = true;
          break;
        } else {
          item += c;
          ++i;
        }
      }
      // The item ran to the end without a closing quote, as in "(\"a,b)".
      if (!closed) bad("unterminated quoted item");
    } else {
      // An unquoted item runs to the next comma and is not trimmed.
      auto comma = s.find(',', i);
      if (comma == std::string_view::npos) comma = s.size();
      item = std::string(s.substr(i, comma - i));
      i = comma;
    }
    out.push_back(std::move(item));
    if (i >= s.size()) break;
    ++i;  // the comma
    // A comma at the very end adds one empty item, so "(a,)" gives {"a", ""}.
    if (i == s.size()) {
      out.emplace_back();  // trailing comma: one empty item
      break;
    }
  }
  return out;
}

Condition parse_filter(std::string_view key_field, std::string_view value) {
  // Top-level filter values are taken raw (in_logic false), so quotes in them are kept. The value
  // is also the text quoted in error messages.
  return leaf(parse_field_impl(key_field, "filter"), value, false, value);
}

Condition parse_logic(std::string_view value, bool any, bool negate) {
  // Starts at depth 0, and the whole value is quoted in any error message.
  return logic_body(value, any, negate, 0, value);
}

std::vector<OrderTerm> parse_order(std::string_view text) {
  std::vector<OrderTerm> out;
  auto bad = [&](const std::string& why) { fail("failed to parse order (" + std::string(text) + ")", why); };
  // A blank order fails here. Blank terms such as the middle one in "a,,b" fail below.
  if (trim(text).empty()) bad("empty order");
  for (auto part : split_top(text)) {
    part = trim(part);
    if (part.empty()) bad("empty order term");
    // Modifiers follow the last '.' that is outside the JSON path keys; keys with dots are not supported.
    std::vector<std::string_view> toks;
    std::size_t start = 0;
    for (;;) {
      auto d = part.find('.', start);
      toks.push_back(part.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
      if (d == std::string_view::npos) break;
      start = d + 1;
    }
    OrderTerm t;
    // toks[0] is the column, with any JSON path. An empty first token, as in ".desc", fails with
    // missing column name.
    t.field = parse_field_impl(toks[0], "order");
    bool dir_seen = false, nulls_seen = false;
    for (std::size_t k = 1; k < toks.size(); ++k) {
      auto m = toks[k];
      // The direction may appear once and only before the nulls modifier. "a.desc.asc" and
      // "a.nullsfirst.desc" fail, and nulls_first stays unset unless given.
      if ((m == "asc" || m == "desc") && !dir_seen && !nulls_seen) {
        t.desc = m == "desc";
        dir_seen = true;
      } else if ((m == "nullsfirst" || m == "nullslast") && !nulls_seen) {
        t.nulls_first = m == "nullsfirst";
        nulls_seen = true;
      } else {
        bad("unexpected \"" + std::string(m) + "\", expecting asc, desc, nullsfirst or nullslast");
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

Query parse_query(std::string_view raw_query, bool rpc_args) {
  Query q;
  // Parameters are handled in query order, so conditions keep the order in which their keys
  // appear.
  for (auto& p : form_decode(raw_query)) {
    const std::string& k = p.key;
    const std::string& v = p.value;
    if (k == "select") {
      // Only select is rejected when repeated. A repeated columns or on_conflict replaces the
      // earlier value.
      if (q.has_select) fail("failed to parse select parameter", "select given more than once");
      q.has_select = true;
      q.select = parse_select(v);
      continue;
    }
    if (k == "columns") {
      q.columns = name_list(v, "columns");
      continue;
    }
    if (k == "on_conflict") {
      q.on_conflict = name_list(v, "on_conflict");
      continue;
    }
    // Split "a.b.rest" into an embed path and the last part. Dots inside a JSON path do not split.
    std::string_view key = k;
    // Only dots before the first "->" can separate embed names. In "meta->>a.b" no dot is before
    // the arrow, so the whole key is one filter field.
    auto arrow = key.find("->");
    auto head = key.substr(0, arrow);
    std::string path;
    std::string_view last = key;
    {
      // Reserved endings first: "x.order", "x.not.or", …
      std::size_t dot = head.rfind('.');
      if (dot != std::string_view::npos) {
        std::string_view tail = key.substr(dot + 1);
        std::string_view front = key.substr(0, dot);
        if (front.empty()) fail("failed to parse filter key (" + k + ")", "empty embed name");
        // For "deals.not.or", front is "deals.not". That gives the path "deals", and last =
        // key.substr(6) = "not.or".
        if ((tail == "or" || tail == "and") && front.size() >= 4 && front.substr(front.size() - 4) == ".not") {
          path = std::string(front.substr(0, front.size() - 4));
          last = key.substr(front.size() - 3);
        } else if (front == "not" && (tail == "or" || tail == "and")) {
          last = key;
        } else {
          // Otherwise everything before the last dot is the embed path. "deals.items.or" goes to
          // the scope "deals.items" with last "or".
          path = std::string(front);
          last = tail;
        }
      }
    }
    // With rpc_args, only top-level keys that are not reserved become arguments, with their
    // decoded value. This means such a request cannot carry a top-level column filter.
    if (rpc_args && path.empty() && !reserved_top(last)) {
      q.args.push_back(p);
      continue;
    }
    if (!path.empty()) {
      // Catches empty segments inside the path, such as the "a." in "a..b".
      if (path.front() == '.' || path.back() == '.' || path.find("..") != std::string::npos)
        fail("failed to parse filter key (" + k + ")", "empty embed name");
    }
    // operator[] creates the scope the first time a path is used. The std::less<> comparator also
    // allows lookup by string_view.
    Scope& sc = q.scopes[path];
    // A repeated order, limit or offset replaces the earlier one, while conditions accumulate and
    // are ANDed.
    if (last == "order") sc.order = parse_order(v);
    else if (last == "limit") sc.limit = parse_count("limit", v);
    else if (last == "offset") sc.offset = parse_count("offset", v);
    else if (last == "or" || last == "and") sc.conditions.push_back(parse_logic(v, last == "or", false));
    else if (last == "not.or" || last == "not.and") sc.conditions.push_back(parse_logic(v, last == "not.or", true));
    else if (last == "columns" || last == "on_conflict" || last == "select")
      fail("failed to parse filter key (" + k + ")", "\"" + std::string(last) + "\" is reserved");
    else {
      // A key ending in a dot, such as "deals.", or an empty key leaves last empty.
      if (last.empty()) fail("failed to parse filter key (" + k + ")", "missing column name");
      sc.conditions.push_back(parse_filter(last, v));
    }
  }
  return q;
}

}  // namespace kt::rest
