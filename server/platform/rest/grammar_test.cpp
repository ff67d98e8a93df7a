/*
 * Checks the parser with table-driven cases. Each result is rendered by the show overloads into
 * one line and compared against an expected string. Error tables require an ApiError and check its
 * status, its code and part of its message. Separate tests feed very deep nesting to confirm that
 * the depth limits throw instead of recursing. Two end-to-end tests run a full encoded query
 * string through parse_query, including the rpc argument mode.
 */
#include "platform/rest/grammar.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/core/error.hpp"

namespace kt::rest {
namespace {

// Compact text rendering of parsed structures, so that cases read as one line each.
std::string show(const Field& f) {
  // Renders a field as name->key->>key::cast. Quoting is not restored, so a quoted name such as
  // "my col" shows bare.
  std::string s = f.name;
  for (auto& p : f.path) s += (p.text ? "->>" : "->") + p.key;
  if (!f.cast.empty()) s += "::" + f.cast;
  return s;
}

// Declared first because an embed renders its children through it.
std::string show(const std::vector<SelectItem>& items);
// The order is spread, alias, relation, hint and then "!inner". A dropped "!left" therefore leaves
// no trace, and "x!left(a)" renders as "x(a)".
std::string show(const SelectItem& it) {
  std::string s;
  if (it.spread) s += "...";
  if (!it.alias.empty()) s += it.alias + ":";
  switch (it.kind) {
    case SelectItem::star: return s + "*";
    case SelectItem::column: return s + show(it.field);
    case SelectItem::embed:
      s += it.relation;
      if (!it.hint.empty()) s += "!" + it.hint;
      if (it.inner) s += "!inner";
      return s + "(" + show(it.children) + ")";
  }
  return s;
}
std::string show(const std::vector<SelectItem>& items) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + show(items[i]);
  return s;
}

// Groups render as OR[..; ..] or AND[..; ..], and leaves as "field op 'value'". Negation is a
// leading "NOT ".
std::string show(const Condition& c) {
  std::string s = c.negate ? "NOT " : "";
  if (c.kind != Condition::leaf) {
    s += c.kind == Condition::any ? "OR[" : "AND[";
    for (std::size_t i = 0; i < c.children.size(); ++i) s += (i ? "; " : "") + show(c.children[i]);
    return s + "]";
  }
  s += show(c.field) + " " + std::string(op_name(c.op)) + " ";
  // In-lists use '|' between items, so commas inside an item stay visible, as in {a|b,c}.
  if (c.op == Op::in) {
    s += "{";
    for (std::size_t i = 0; i < c.list.size(); ++i) s += (i ? "|" : "") + c.list[i];
    return s + "}";
  }
  return s + "'" + c.value + "'";
}

std::string show(const std::vector<OrderTerm>& o) {
  std::string s;
  for (auto& t : o) {
    if (!s.empty()) s += ",";
    s += show(t.field) + (t.desc ? " desc" : " asc");
    // The nulls modifier is shown only when it was given: "nf" for first, "nl" for last.
    if (t.nulls_first) s += *t.nulls_first ? " nf" : " nl";
  }
  return s;
}

TEST(FormDecode, PlusPercentAndRepeatedKeys) {
  // This input covers '+' as a space, "%25" as '%', a UTF-8 pair forming ü, a key with no '=', an
  // encoded comma in a key, and invalid escapes "%zz%4" kept literally.
  auto ps = form_decode("name=ilike.%25M%C3%BC+ller%25&n=gt.1&n=lt.9&x&a%2Cb=%28%29&bad=%zz%4");
  ASSERT_EQ(ps.size(), 6u);
  EXPECT_EQ(ps[0], (Param{"name", "ilike.%Mü ller%"}));
  EXPECT_EQ(ps[1], (Param{"n", "gt.1"}));
  EXPECT_EQ(ps[2], (Param{"n", "lt.9"}));
  EXPECT_EQ(ps[3], (Param{"x", ""}));
  EXPECT_EQ(ps[4], (Param{"a,b", "()"}));
  EXPECT_EQ(ps[5], (Param{"bad", "%zz%4"}));
  EXPECT_TRUE(form_decode("").empty());
  // Both inputs contain only empty parts, which form_decode skips.
  EXPECT_TRUE(form_decode("&&").empty());
}

// One table row: the input text and its expected rendering.
struct Case { std::string in, out; };

TEST(Grammar, SelectCases) {
  // These cases show that whitespace around items is dropped, that "!left" disappears, and that
  // quotes around a name are removed. An empty select gives an empty list.
  const Case cases[] = {
      {"*", "*"},
      {"id,name", "id,name"},
      {" id , name ", "id,name"},
      {"fullName:full_name", "fullName:full_name"},
      {"id,firma:companies(id,name)", "id,firma:companies(id,name)"},
      {"deals!inner(id,title)", "deals!inner(id,title)"},
      {"owner:profiles!contacts_owner_id_fkey(full_name)", "owner:profiles!contacts_owner_id_fkey(full_name)"},
      {"owner:profiles!contacts_owner_id_fkey!inner(*)", "owner:profiles!contacts_owner_id_fkey!inner(*)"},
      {"x!left(a)", "x(a)"},
      {"a(b(c(d)))", "a(b(c(d)))"},
      {"rel()", "rel()"},
      {"meta->>kind", "meta->>kind"},
      {"k:meta->a->>b::text", "k:meta->a->>b::text"},
      {"amount::text", "amount::text"},
      {"...companies(name)", "...companies(name)"},
      {"\"my col\",b", "my col,b"},
      {"", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show(parse_select(c.in)), c.out);
  }
}

TEST(Grammar, SelectErrors) {
  // "a,,b" and "a:" lack a name, and "x!(a)" has "!" with no hint. "...a" spreads a plain column,
  // and 40 '(' characters fail at once because '(' cannot start a name.
  const std::string bad[] = {"a(", "a(b", "a)", "a,,b", "a:", "x!(a)", "a!b!c!d(x)", "...a", "a->", "a::",
                             "\"unterminated", "a b", std::string(40, '(')};
  for (auto& b : bad) {
    SCOPED_TRACE(b);
    try {
      parse_select(b);
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.code, "PGRST100");
      // Every select error message starts with the select parameter wording, so "select" must
      // appear in it.
      EXPECT_NE(std::string(e.what()).find("select"), std::string::npos);
    }
  }
  try {
    // Unlike the cases above, an aggregate with no columns and no hint fails with its own code.
    parse_select("count()");
    ADD_FAILURE();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code, "PGRST123");
  }
}

TEST(Grammar, DeepSelectIsRejectedNotCrashing) {
  std::string s;
  // 100000 levels must be rejected by kMaxEmbedDepth long before the recursion could overflow.
  for (int i = 0; i < 100000; ++i) s += "a(";
  EXPECT_THROW(parse_select(s), ApiError);
}

TEST(Grammar, FilterCases) {
  // Notable cases: "is" values are lowercased, and "*" becomes "%" only for like. in-lists honour
  // quoted commas, escapes, naive inner quotes and a trailing comma. Top-level values keep dots,
  // commas and braces raw.
  const Case cases[] = {
      {"name|eq.Müller", "name eq 'Müller'"},
      {"n|neq.5", "n neq '5'"},
      {"n|gte.1", "n gte '1'"},
      {"n|not.lt.9", "NOT n lt '9'"},
      {"name|like.*ab*", "name like '%ab%'"},
      {"name|ilike.%M ü%", "name ilike '%M ü%'"},
      {"deleted_at|is.null", "deleted_at is 'null'"},
      {"ok|is.TRUE", "ok is 'true'"},
      {"ok|not.is.unknown", "NOT ok is 'unknown'"},
      {"status|in.(a,\"b,c\")", "status in {a|b,c}"},
      {"status|not.in.(x,y)", "NOT status in {x|y}"},
      {"status|in.()", "status in {}"},
      {"s|in.(\"a\\\"b\",\"c\\\\d\")", "s in {a\"b|c\\d}"},
      {"s|in.(\"a\"b,c\")", "s in {a\"b,c}"},  // naive client quoting
      {"s|in.(a,)", "s in {a|}"},
      {"tags|cs.{a,b}", "tags cs '{a,b}'"},
      {"meta|cs.{\"k\":\"v\"}", "meta cs '{\"k\":\"v\"}'"},
      {"meta->>kind|eq.x", "meta->>kind eq 'x'"},
      {"meta->a->>b|eq.1", "meta->a->>b eq '1'"},
      {"t|eq.a.b,c(d)", "t eq 'a.b,c(d)'"},  // top level: everything after the op
      {"t|eq.", "t eq ''"},
      {"x|eq.null", "x eq 'null'"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The input is split at the first '|' into key and value; no key in the table contains '|'.
    auto bar = c.in.find('|');
    EXPECT_EQ(show(parse_filter(c.in.substr(0, bar), c.in.substr(bar + 1))), c.out);
  }
}

TEST(Grammar, FilterErrors) {
  // From left to right: unknown operator, missing value (twice), a bad "is" word, an in-list
  // without parentheses, an unterminated quoted item and an empty value read as an empty operator.
  // Then come an empty column, a doubled "not" and an empty JSON key.
  const std::pair<std::string, std::string> bad[] = {
      {"a", "xx.1"}, {"a", "eq"}, {"a", "not.eq"}, {"a", "is.maybe"}, {"a", "in.a,b"}, {"a", "in.(\"a,b)"},
      {"a", ""},     {"", "eq.1"}, {"a", "not.not.eq.1"}, {"a->", "eq.1"}};
  for (auto& [k, v] : bad) {
    SCOPED_TRACE(k + "=" + v);
    try {
      parse_filter(k, v);
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status, 400);
      EXPECT_EQ(e.code, "PGRST100");
      EXPECT_NE(std::string(e.what()).find("failed to parse"), std::string::npos);
    }
  }
}

TEST(Grammar, LogicCases) {
  // Each case is parsed as an or-group. The cases cover leaf negation after the column, a negated
  // nested group, quoted values with commas and escapes, JSON paths, and braces kept inside a
  // value.
  const Case cases[] = {
      {"(a.eq.1,b.ilike.%x%)", "OR[a eq '1'; b ilike '%x%']"},
      {"(name.ilike.%x%,email.ilike.%x%,and(a.eq.1,b.neq.2))",
       "OR[name ilike '%x%'; email ilike '%x%'; AND[a eq '1'; b neq '2']]"},
      {"(a.not.eq.1,not.and(b.is.null,c.in.(1,2)))", "OR[NOT a eq '1'; NOT AND[b is 'null'; c in {1|2}]]"},
      {"(name.eq.\"a,b\",x.eq.\"q\\\"r\")", "OR[name eq 'a,b'; x eq 'q\"r']"},
      {"(meta->>k.eq.v,tags.cs.{a,b})", "OR[meta->>k eq 'v'; tags cs '{a,b}']"},
      {"(actors.is.null,directors.is.null)", "OR[actors is 'null'; directors is 'null']"},
      {"(or(and(or(a.eq.1))))", "OR[OR[AND[OR[a eq '1']]]]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show(parse_logic(c.in, true, false)), c.out);
  }
  // Shows that the any and negate arguments apply to the outer group itself.
  EXPECT_EQ(show(parse_logic("(a.eq.1)", false, true)), "NOT AND[a eq '1']");
}

TEST(Grammar, LogicErrors) {
  std::string deep;
  // Fifty nested and( groups exceed kMaxLogicDepth of 32.
  for (int i = 0; i < 50; ++i) deep += "and(";
  deep += "a.eq.1";
  for (int i = 0; i < 50; ++i) deep += ")";
  std::string huge;
  for (int i = 0; i < 200000; ++i) huge += "or(";
  // "a.eq.1" and huge lack the outer parentheses, and "()" is an empty list. "(a)" has no operator
  // and "(a.zz.1)" an unknown one. The unbalanced group and the trailing comma fail inside.
  const std::string bad[] = {"a.eq.1", "()", "(a)", "(a.zz.1)", "(and(a.eq.1)", "(a.eq.1,)", "(" + deep + ")", huge};
  for (auto& b : bad) {
    SCOPED_TRACE(b.substr(0, 60));
    try {
      parse_logic(b, true, false);
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.code, "PGRST100");
    }
  }
}

TEST(Grammar, OrderCases) {
  const Case cases[] = {
      {"created_at.desc,name.asc.nullslast", "created_at desc,name asc nl"},
      {"a", "a asc"},
      {"a.nullsfirst", "a asc nf"},
      {"meta->>k.desc", "meta->>k desc"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show(parse_order(c.in)), c.out);
  }
  // These inputs are an empty order, an unknown modifier, a repeated direction, an empty term, a
  // direction after nulls and a missing column.
  for (std::string b : {"", "a.up", "a.desc.asc", "a,,b", "a.nullsfirst.desc", ".desc"}) {
    SCOPED_TRACE(b);
    EXPECT_THROW(parse_order(b), ApiError);
  }
}

TEST(Grammar, WholeQueryFromCapturedRequest) {
  auto q = parse_query(
      "select=id%2Cname%2Cfirma%3Acompanies%28id%2Cname%29%2Cdeals%21inner%28id%2Ctitle%29"
      "&workspace_id=eq.w1&deleted_at=is.null&name=ilike.%25M%C3%BC+ller%25"
      "&status=in.%28a%2C%22b%2Cc%22%29"
      "&or=%28name.ilike.%25x%25%2Cemail.ilike.%25x%25%2Cand%28a.eq.1%2Cb.neq.2%29%29"
      "&n=gt.1&n=lt.9&meta=cs.%7B%22k%22%3A%22v%22%7D"
      "&order=created_at.desc%2Cname.asc.nullslast&deals.order=title.asc.nullsfirst"
      "&deals.status=eq.open&deals.limit=3&deals.items.or=%28q.gt.1%29&not.and=%28a.eq.1%29"
      "&offset=0&limit=50&columns=%22a%22%2C%22b%22&on_conflict=workspace_id%2Ckey");
  EXPECT_TRUE(q.has_select);
  EXPECT_EQ(show(q.select), "id,name,firma:companies(id,name),deals!inner(id,title)");
  auto& top = q.scopes[""];
  // The nine top-level conditions keep query order: workspace_id, deleted_at, name, status, or, n,
  // n, meta, not.and. The indexes below rely on that order.
  ASSERT_EQ(top.conditions.size(), 9u);
  EXPECT_EQ(show(top.conditions[2]), "name ilike '%Mü ller%'");
  EXPECT_EQ(show(top.conditions[3]), "status in {a|b,c}");
  EXPECT_EQ(show(top.conditions[5]), "n gt '1'");
  EXPECT_EQ(show(top.conditions[6]), "n lt '9'");
  EXPECT_EQ(show(top.conditions[8]), "NOT AND[a eq '1']");
  EXPECT_EQ(show(top.order), "created_at desc,name asc nl");
  EXPECT_EQ(top.limit, 50);
  EXPECT_EQ(top.offset, 0);
  // Keys with dotted prefixes land in the scope named by that prefix, including the two-level
  // "deals.items".
  auto& deals = q.scopes["deals"];
  EXPECT_EQ(show(deals.order), "title asc nf");
  ASSERT_EQ(deals.conditions.size(), 1u);
  EXPECT_EQ(show(deals.conditions[0]), "status eq 'open'");
  EXPECT_EQ(deals.limit, 3);
  ASSERT_EQ(q.scopes["deals.items"].conditions.size(), 1u);
  EXPECT_EQ(show(q.scopes["deals.items"].conditions[0]), "OR[q gt '1']");
  // The quoted names in columns come back unquoted.
  EXPECT_EQ(*q.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*q.on_conflict, (std::vector<std::string>{"workspace_id", "key"}));
}

TEST(Grammar, QueryErrorsAndRpcArgs) {
  // In order: a negative limit, a non-numeric limit, a limit above kMaxLimit and a fractional
  // offset. Then a repeated select, an unknown operator, an empty embed name, an empty middle
  // segment and a reserved name used under an embed.
  for (std::string b : {"limit=-1", "limit=abc", "limit=10000001", "offset=1.5", "select=a&select=b", "a=zz.1",
                        ".x=eq.1", "a..b=eq.1", "x.select=a"}) {
    SCOPED_TRACE(b);
    EXPECT_THROW(parse_query(b), ApiError);
  }
  // In rpc mode, p_a and p_ids become arguments in query order with decoded values. select and
  // limit are still handled as query controls.
  auto q = parse_query("p_a=1&p_ids=%7B1%2C2%7D&select=*&limit=2", true);
  ASSERT_EQ(q.args.size(), 2u);
  EXPECT_EQ(q.args[1], (Param{"p_ids", "{1,2}"}));
  EXPECT_EQ(q.scopes[""].limit, 2);
}

}  // namespace
}  // namespace kt::rest
