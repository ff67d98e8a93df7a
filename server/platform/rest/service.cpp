// HTTP side of /rest/v1: headers (Prefer, Accept, Range, profiles), transactions, writes through
// the data layer, procedures, and the error body.
#include "platform/rest/service.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <iostream>
#include <optional>

#include "platform/access/memberships.hpp"
#include "platform/data/rows.hpp"
#include "platform/rest/grammar.hpp"
#include "platform/rest/planner.hpp"

namespace kt::rest {

namespace json = boost::json;
using catalog::Table;

namespace {

// Every handled path must start with this prefix; handle strips it before routing, so
// "/rest/v1/contacts" becomes "/contacts" and "/rest/v1/rpc/x" becomes "/rpc/x".
constexpr std::string_view kPrefix = "/rest/v1";
// Media type for single-object mode. When it appears anywhere in Accept, responses unwrap the
// array into a bare object, and they fail with 406 unless exactly one row results.
constexpr std::string_view kObjectType = "application/vnd.pgrst.object+json";

// Parsed Prefer header. Each field keeps its default unless the client names the matching
// preference.
struct Prefer {
  // none means no return= was sent; finish treats it like minimal and replies without a body.
  enum Return { none, minimal, representation, headers_only } ret = none;
  // Set by any of the three count= modes; all of them run the same count query through the
  // planner.
  bool count = false;
  // merge-duplicates or ignore-duplicates, handed to the data layer as the insert's conflict
  // handling.
  data::Conflict resolution = data::Conflict::none;
  // With missing=default, a key absent from one element of a bulk insert takes the column default
  // instead of NULL.
  bool missing_default = false;
};

// Strips only spaces and tabs at both ends. The result still points into the caller's string, so
// it must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One comma-plus-space list; unknown preferences are ignored.
Prefer parse_prefer(std::string_view h) {
  Prefer p;
  // Splits on commas and trims each item, so "a,b" and "a, b" parse alike. A later item of the
  // same kind overrides an earlier one: "return=minimal, return=representation" ends as
  // representation.
  while (!h.empty()) {
    auto comma = h.find(',');
    auto item = trim(h.substr(0, comma));
    // When no comma remains, the whole rest was the last item, so the loop ends on an empty view.
    h = comma == std::string_view::npos ? std::string_view{} : h.substr(comma + 1);
    if (item == "return=representation") p.ret = Prefer::representation;
    else if (item == "return=minimal") p.ret = Prefer::minimal;
    else if (item == "return=headers-only") p.ret = Prefer::headers_only;
    else if (item == "count=exact" || item == "count=planned" || item == "count=estimated") p.count = true;
    else if (item == "resolution=merge-duplicates") p.resolution = data::Conflict::merge;
    else if (item == "resolution=ignore-duplicates") p.resolution = data::Conflict::ignore;
    else if (item == "missing=default") p.missing_default = true;
  }
  return p;
}

// A plain substring test, so "application/json, application/vnd.pgrst.object+json" also selects
// single-object mode.
bool wants_object(const http::Request& req) { return req.header("accept").find(kObjectType) != std::string_view::npos; }

// Gives 406 with the real row count in details, for example "The result contains 3 rows". Reads,
// writes and rpc all use it when single-object mode meets a count other than 1.
ApiError not_single(std::int64_t n) {
  return ApiError(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                  "The result contains " + std::to_string(n) + " rows");
}

ApiError invalid_json() { return ApiError(400, "PGRST102", "Empty or invalid json"); }

// A body one byte over max gives 413 before any parsing. An empty body and a syntax error both end
// in PGRST102, as the insert tests show for "" and "{not json".
json::value parse_body(const http::Request& req, std::size_t max) {
  if (req.body.size() > max) throw ApiError(413, "PGRST413", "Payload Too Large");
  std::error_code ec;
  json::value v = json::parse(req.body, ec);
  if (ec) throw invalid_json();
  return v;
}

// "Range: 0-9" (optionally "items=0-9"): offset and limit, or nothing.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> parse_range(std::string_view h) {
  // A blank header means no range, and both halves come back empty.
  h = trim(h);
  if (h.empty()) return {};
  // The optional "items=" unit is dropped, so "items=0-9" and "0-9" parse alike.
  if (h.substr(0, 6) == "items=") h.remove_prefix(6);
  auto dash = h.find('-');
  // Accepts only a complete, non-negative decimal number; "", "3x" and "-1" all fail.
  auto num = [](std::string_view s, std::int64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size() && out >= 0;
  };
  std::int64_t a = 0, b = 0;
  // A missing dash or an unreadable start gives 416 PGRST103.
  if (dash == std::string_view::npos || !num(h.substr(0, dash), a))
    throw ApiError(416, "PGRST103", "Requested range not satisfiable", "invalid Range header");
  auto rest = h.substr(dash + 1);
  // An open range such as "5-" sets only the offset and returns {no limit, 5}.
  if (rest.empty()) return {std::nullopt, a};
  if (!num(rest, b) || b < a) throw ApiError(416, "PGRST103", "Requested range not satisfiable", "invalid Range header");
  // The pair is (limit, offset). "0-9" gives limit 10 and offset 0; "1-1" gives limit 1 and offset
  // 1. An end before the start, such as "5-2", was rejected above.
  return {b - a + 1, a};
}

// Builds the Content-Range value as "first-last/total", with total "*" when nothing was counted.
// Offset 1, n 2 and total 4 give "1-2/4".
std::string content_range(std::int64_t offset, std::int64_t n, std::optional<std::int64_t> total) {
  std::string t = total ? std::to_string(*total) : "*";
  if (n <= 0) return "*/" + t;
  return std::to_string(offset) + "-" + std::to_string(offset + n - 1) + "/" + t;
}

// The rows of a planned read joined into a JSON array, and their number.
std::pair<std::string, std::int64_t> page_of(db::Connection& c, const Sql& s) {
  // The connection appends each row's JSON text between the brackets and returns how many rows it
  // wrote. The reserve only saves early reallocations.
  std::string body;
  body.reserve(4096);
  body += '[';
  std::int64_t n = c.append_json_rows(s.text, s.params, body);
  body += ']';
  return {std::move(body), n};
}

// "[{…}]" → "{…}" (the array is compact JSON made by the database).
std::string only_element(const std::string& array_text) {
  // Cuts between the first '[' and the last ']'. Every caller first checks that n == 1, so the
  // rest is exactly one object.
  auto first = array_text.find('[');
  auto last = array_text.rfind(']');
  return array_text.substr(first + 1, last - first - 1);
}

// With the object flag, the Content-Type becomes the single-object media type, so the unwrapped
// shape is labelled as such.
http::Response json_response(int status, std::string body, bool object) {
  auto r = http::Response::json(status, std::move(body));
  if (object) r.set_header("Content-Type", std::string(kObjectType) + "; charset=utf-8");
  return r;
}

http::Response error_response(const ApiError& e, const access::Caller* caller) {
  int status = e.status;
  // For permission errors the status depends on the caller, not the error. A user or server caller
  // gets 403. Anyone else, including a null caller when resolution failed, gets 401.
  if (e.code == "42501") status = caller && caller->is_user() ? 403 : caller && caller->is_server() ? 403 : 401;
  json::object body;
  body["code"] = e.code;
  body["message"] = e.what();
  // For ambiguous-embed errors, details holds the candidate relationships as JSON text. They are
  // embedded as a JSON value when the text parses, and kept as a plain string when it does not.
  if (e.details && e.code == "PGRST201") {
    std::error_code ec;
    auto v = json::parse(*e.details, ec);
    body["details"] = ec ? json::value(*e.details) : v;
  } else if (e.details) {
    body["details"] = *e.details;
  } else {
    body["details"] = nullptr;
  }
  // Every error body has all four keys; details and hint are null when absent.
  body["hint"] = e.hint ? json::value(*e.hint) : json::value(nullptr);
  return http::Response::json(status, json::serialize(body));
}

// "t0"."pk" IN (…) for written rows, with an ORDER BY that keeps their order.
std::pair<Sql, Sql> key_filter(const Table& t, const std::vector<json::object>& rows, const db::Dialect& d) {
  // Key values are read from each written row. A row that lacks its key column binds an empty
  // db::Value there.
  Sql where, order;
  std::string a = d.ident(Planner::where_alias());
  // With no written rows, nothing may match, so the read-back returns [] and no empty IN () is
  // built.
  if (rows.empty()) {
    where += "1=0";
    return {where, order};
  }
  // For a single-column key this builds alias.pk IN (?,?) plus ORDER BY CASE alias.pk WHEN ? THEN
  // 0 WHEN ? THEN 1 END. The representation therefore lists rows in write order, such as F1 before
  // F2. Each key is bound twice, once per clause.
  if (t.primary_key.size() == 1) {
    const auto& pk = t.primary_key[0];
    const auto* c = t.column(pk);
    std::string q = a + "." + d.ident(pk);
    where += q + " IN (";
    order += " ORDER BY CASE " + q;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto it = rows[i].find(pk);
      db::Value v = it == rows[i].end() ? db::Value{} : catalog::to_db(*c, it->value());
      if (i) where += ",";
      where.bind(v);
      order += " WHEN ";
      order.bind(v);
      order += " THEN " + std::to_string(i);
    }
    where += ")";
    order += " END";
    return {where, order};
  }
  // A composite key becomes (k1 = ? AND k2 = ?) OR (...), one group per row. Order stays empty, so
  // the read's own ordering applies.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    where += i ? " OR (" : "(";
    for (std::size_t k = 0; k < t.primary_key.size(); ++k) {
      const auto& pk = t.primary_key[k];
      auto it = rows[i].find(pk);
      if (k) where += " AND ";
      where += a + "." + d.ident(pk) + " = ";
      where.bind(it == rows[i].end() ? db::Value{} : catalog::to_db(*t.column(pk), it->value()));
    }
    where += ")";
  }
  return {where, order};
}

// Rows returned by a delete no longer exist; shape them from the old values.
json::array project(const Table& t, const std::vector<json::object>& rows, const std::vector<SelectItem>& items) {
  // Each output row is rebuilt from the values the delete returned, since a read-back would find
  // nothing.
  json::array out;
  for (const auto& row : rows) {
    json::object o;
    for (const auto& it : items) {
      // * copies every non-hidden column of the table; columns missing from the old row become
      // null.
      if (it.kind == SelectItem::star) {
        for (const auto& c : t.columns)
          if (!c.hidden) o[c.name] = row.contains(c.name) ? row.at(c.name) : json::value(nullptr);
      } else if (it.kind == SelectItem::column && it.field.path.empty() && it.field.cast.empty()) {
        const auto& c = rest_column(t, it.field.name);
        o[it.alias.empty() ? c.name : it.alias] = row.contains(c.name) ? row.at(c.name) : json::value(nullptr);
      } else {
        // Embeds, JSON paths and casts would need the deleted rows in the database, so they are
        // rejected with 400.
        throw ApiError(400, "PGRST100", "failed to parse select parameter",
                       "deleted rows can only be returned with plain columns");
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Only user callers have memberships to load. The call runs on the request's own connection before
// the planner or data layer sees the caller.
void load_caller(db::Connection& c, access::Caller& caller) {
  if (caller.is_user()) access::load_memberships(c, caller);
}

}  // namespace

// Holds references to the engine, registry and bus, so those must outlive the Service. The caller
// function and options are stored by value.
Service::Service(db::Engine& engine, const Registry& registry, CallerFn caller_for, changes::Bus& bus, Options opts)
    : engine_(engine), registry_(registry), caller_for_(std::move(caller_for)), bus_(bus), opts_(opts) {}

namespace {

// One Handler is built per request in handle. It borrows everything, including the caller, which
// load_caller fills with memberships inside each transaction.
struct Handler {
  db::Engine& engine;
  const Registry& reg;
  changes::Bus& bus;
  const Options& opts;
  const http::Request& req;
  access::Caller& caller;

  const catalog::Catalog& cat() const { return reg.catalog; }

  // GET and HEAD share this path. head only drops the body; status and Content-Range are computed
  // the same way.
  http::Response read(const Table& t, bool head) {
    Query q = parse_query(req.query);
    Prefer pref = parse_prefer(req.header("prefer"));
    bool single = wants_object(req);
    auto [rlimit, roffset] = parse_range(req.header("range"));
    std::optional<std::int64_t> limit, offset;
    // The "" scope holds the limit and offset given for the top-level table, apart from those of
    // embedded paths.
    if (auto it = q.scopes.find(""); it != q.scopes.end()) {
      limit = it->second.limit;
      offset = it->second.offset;
    }
    // The smaller limit wins: limit=50 with Range 0-9 reads 10 rows. An offset from the query
    // takes precedence over the Range start.
    if (rlimit && (!limit || *rlimit < *limit)) limit = rlimit;
    if (roffset && !offset) offset = roffset;

    std::string body;
    std::int64_t n = 0;
    std::optional<std::int64_t> total;
    // The page and the optional count run in one read-only transaction, after load_caller has
    // filled the caller's memberships.
    db::with_transaction(engine, false, [&](db::Connection& c) {
      load_caller(c, caller);
      Planner p(cat(), c.dialect(), caller, q);
      Sql s = p.read(t, limit, offset);
      std::tie(body, n) = page_of(c, s);
      // The count is planned by the same planner, so filters and policies apply, but limit and
      // offset do not. Inner embeds still reduce it, as the "0-1/2" test shows.
      if (pref.count) {
        Sql cs = p.count(t);
        total = c.query(cs.text, cs.params).scalar_int();
      }
    });
    // Checked after the transaction ends; a read changed nothing, so failing here loses no work.
    if (single && n != 1) throw not_single(n);
    std::int64_t off = offset.value_or(0);
    int status = 200;
    // 206 only when a count is known and the page leaves rows out. Offset 1 of 4 rows gives 206;
    // all 3 of 3 rows from offset 0 gives 200.
    if (total && (off > 0 || off + n < *total)) status = 206;
    // For HEAD the body is empty, but Content-Range is still set.
    auto r = json_response(status, head ? std::string() : single ? only_element(body) : std::move(body), single);
    r.set_header("Content-Range", content_range(off, n, total));
    return r;
  }

  // Runs a write in one transaction and publishes its change events after the commit.
  template <class Fn>
  void write(Fn&& fn) {
    // Collects the change events that the data layer records during fn.
    changes::Recorder rec;
    db::with_transaction(engine, true, [&](db::Connection& c) {
      // Cleared at the start of the callback, so only events recorded by this run of it are
      // flushed.
      rec.clear();
      load_caller(c, caller);
      Context ctx{caller, c, cat(), rec};
      fn(ctx, c);
    });
    // Reached only when with_transaction returns normally. An exception from fn, not_single
    // included, skips publishing, so a write that fails publishes no events.
    rec.flush(bus);
  }

  // The written rows as the select asks for them, read back in the same transaction.
  std::pair<std::string, std::int64_t> represent(db::Connection& c, const Query& q, const Table& t,
                                                  const std::vector<json::object>& rows) {
    // Uses the request's select, embeds included, and the caller's policies. The filter comes only
    // from key_filter, so rows whose filtered column the update changed are still found.
    Planner p(cat(), c.dialect(), caller, q);
    auto [where, order] = key_filter(t, rows, c.dialect());
    Sql s = p.read_where(t, where, order);
    return page_of(c, s);
  }

  http::Response finish(int status_with_body, const Prefer& pref, bool single, std::string body, std::int64_t n) {
    if (single && n != 1) throw not_single(n);
    http::Response r;
    if (pref.ret == Prefer::representation) r = json_response(status_with_body, single ? only_element(body) : body, single);
    else r = http::Response::empty(status_with_body == 201 ? 201 : 204);
    if (pref.count) r.set_header("Content-Range", content_range(0, n, n));
    return r;
  }

  http::Response insert(const Table& t) {
    Query q = parse_query(req.query);
    Prefer pref = parse_prefer(req.header("prefer"));
    bool single = wants_object(req);
    // Accepts one object or an array of objects. Any other JSON, or an array element that is not
    // an object, gives PGRST102.
    json::value body = parse_body(req, opts.max_body);
    std::vector<json::object> rows;
    if (body.is_object()) rows.push_back(std::move(body.as_object()));
    else if (body.is_array()) {
      for (auto& v : body.as_array()) {
        if (!v.is_object()) throw invalid_json();
        rows.push_back(std::move(v.as_object()));
      }
    } else throw invalid_json();

    // columns= limits which keys are taken from each element. on_conflict names the unique columns
    // that the resolution applies to.
    data::InsertOptions o;
    o.columns = q.columns;
    o.missing_default = pref.missing_default;
    o.conflict = pref.resolution;
    if (q.on_conflict) o.on_conflict = *q.on_conflict;

    std::string out;
    std::int64_t n = 0;
    write([&](Context& ctx, db::Connection& c) {
      auto written = data::insert(ctx, t, std::move(rows), o);
      // Without representation, n is the number of rows the data layer reports written. With it, n
      // is recounted from the read-back, which the caller's policies filter.
      n = std::int64_t(written.size());
      if (pref.ret == Prefer::representation) std::tie(out, n) = represent(c, q, t, written);
      // Throwing inside the callback aborts the transaction, so a single-object insert that wrote
      // several rows leaves nothing behind.
      if (single && n != 1) throw not_single(n);
    });
    return finish(201, pref, single, std::move(out), n);
  }

  // The JSON object body holds the new column values; the query string supplies the filter.
  http::Response update(const Table& t) {
    Query q = parse_query(req.query);
    Prefer pref = parse_prefer(req.header("prefer"));
    bool single = wants_object(req);
    json::value body = parse_body(req, opts.max_body);
    if (!body.is_object()) throw invalid_json();
    std::string out;
    std::int64_t n = 0;
    write([&](Context& ctx, db::Connection& c) {
      Planner p(cat(), c.dialect(), caller, q);
      // The filter is rendered for alias "t", the same prefix that predicates use elsewhere, for
      // example "t.id = ?" in the tests.
      Sql f = p.filters(t, "t");
      std::vector<json::object> written;
      // An empty object updates nothing: written stays empty and the response reports zero rows.
      if (!body.as_object().empty()) written = data::update(ctx, t, catalog::Predicate{f.text, f.params}, body.as_object());
      n = std::int64_t(written.size());
      if (pref.ret == Prefer::representation) std::tie(out, n) = represent(c, q, t, written);
      if (single && n != 1) throw not_single(n);
    });
    // finish turns the 200 into 204 unless a representation was asked for.
    return finish(200, pref, single, std::move(out), n);
  }

  // The delete returns the removed rows' values, and those are the only source for a
  // representation.
  http::Response remove(const Table& t) {
    Query q = parse_query(req.query);
    Prefer pref = parse_prefer(req.header("prefer"));
    bool single = wants_object(req);
    std::string out;
    std::int64_t n = 0;
    write([&](Context& ctx, db::Connection& c) {
      Planner p(cat(), c.dialect(), caller, q);
      Sql f = p.filters(t, "t");
      auto removed = data::remove(ctx, t, catalog::Predicate{f.text, f.params});
      n = std::int64_t(removed.size());
      // Checked before projecting, so a single-object delete that hit two rows fails and its
      // transaction is aborted.
      if (single && n != 1) throw not_single(n);
      // top_select is the parsed top-level select; project shapes the old values with it.
      if (pref.ret == Prefer::representation) out = json::serialize(project(t, removed, p.top_select()));
    });
    return finish(200, pref, single, std::move(out), n);
  }

  // Arguments come from the JSON object body for POST, or from query parameters for GET and HEAD.
  http::Response rpc(std::string_view name) {
    // The lookup happens here, but a missing procedure is reported only after the arguments are
    // built, so the 404 can list their names.
    const Procedure* proc = reg.find_procedure(name);
    json::object args;
    // GET and HEAD parse the query with the flag set; their arguments are then read from q.args.
    Query q = parse_query(req.query, req.method == "GET" || req.method == "HEAD");
    if (req.method == "POST") {
      // A missing or all-blank body calls the procedure with no arguments.
      if (!req.body.empty() && trim(req.body).size()) {
        json::value v = parse_body(req, opts.max_body);
        if (!v.is_object()) throw invalid_json();
        args = std::move(v.as_object());
      }
    } else {
      for (auto& a : q.args) {
        // A value in braces is a list. "{a,b}" is parsed by parse_list as "(a,b)" and passed as a
        // JSON array of strings; any other value stays a string.
        if (a.value.size() >= 2 && a.value.front() == '{' && a.value.back() == '}') {
          json::array arr;
          for (auto& item : parse_list("(" + a.value.substr(1, a.value.size() - 2) + ")")) arr.push_back(json::value(item));
          args[a.key] = std::move(arr);
        } else {
          args[a.key] = a.value;
        }
      }
    }
    if (!proc) {
      // Sorting keeps the message stable: the body {"p_b":1,"p_a":2} for nothing_here reads
      // "public.nothing_here(p_a, p_b)".
      std::vector<std::string> keys;
      for (auto& kv : args) keys.emplace_back(kv.key());
      std::sort(keys.begin(), keys.end());
      std::string list;
      for (auto& k : keys) list += (list.empty() ? "" : ", ") + k;
      throw ApiError(404, "PGRST202",
                     "Could not find the function public." + std::string(name) + "(" + list + ") in the schema cache",
                     "Searched for the function public." + std::string(name) +
                         (keys.empty() ? " without parameters" : " with parameters " + list) +
                         ", but no matches were found in the schema cache.");
    }
    // Anonymous callers need allow_anonymous. The error code is 42501, which error_response maps
    // to 401 for a non-user caller.
    if (caller.kind == access::Caller::anonymous && !proc->allow_anonymous)
      throw ApiError(401, "42501", "permission denied for function " + std::string(name));
    // Only top-level limit and offset apply to function results; any filter, order or embedded
    // path is a 400.
    for (auto& [path, sc] : q.scopes)
      if (!sc.conditions.empty() || !sc.order.empty() || !path.empty())
        throw ApiError(400, "PGRST100", "filters and ordering on function results are not supported");
    if (q.has_select && !(q.select.size() == 1 && q.select[0].kind == SelectItem::star))
      throw ApiError(400, "PGRST100", "only select=* is supported on function results");

    // Writing procedures need POST; GET or HEAD on them gives 405.
    if (proc->write && req.method != "POST")
      throw ApiError(405, "PGRST101", "Cannot use the " + req.method + " method on a function that writes");

    Prefer pref = parse_prefer(req.header("prefer"));
    bool single = wants_object(req);
    json::value result;
    std::optional<std::int64_t> total;
    changes::Recorder rec;
    // The transaction is writable only for writing procedures.
    db::with_transaction(engine, proc->write, [&](db::Connection& c) {
      rec.clear();
      load_caller(c, caller);
      Context ctx{caller, c, cat(), rec};
      result = proc->fn(ctx, args);
      // Non-array results, such as numbers and objects, skip paging and the single-row check.
      if (result.is_array()) {
        auto& arr = result.as_array();
        // total is the length before paging, so the count reports the full result size.
        total = std::int64_t(arr.size());
        if (auto it = q.scopes.find(""); it != q.scopes.end()) {
          // The offset is clamped to the array size, so an offset past the end leaves an empty
          // array.
          auto off = std::min<std::size_t>(arr.size(), std::size_t(it->second.offset.value_or(0)));
          arr.erase(arr.begin(), arr.begin() + off);
          if (it->second.limit && arr.size() > std::size_t(*it->second.limit)) arr.resize(std::size_t(*it->second.limit));
        }
        // Paging comes first, so limit=1 on a two-row result satisfies single-object mode.
        if (single && arr.size() != 1) throw not_single(std::int64_t(arr.size()));
      }
    });
    rec.flush(bus);

    if (pref.ret == Prefer::minimal || req.method == "HEAD") {
      auto r = http::Response::empty(204);
      if (pref.count && total) r.set_header("Content-Range", "*/" + std::to_string(*total));
      return r;
    }
    // Unwraps the single array element; the check inside the transaction has already ensured there
    // is exactly one.
    bool object = single && result.is_array();
    if (object) result = json::value(result.as_array()[0]);
    // The object media type is used only when the final value really is a JSON object.
    auto r = json_response(200, json::serialize(result), single && result.is_object());
    if (pref.count && total) r.set_header("Content-Range", "*/" + std::to_string(*total));
    return r;
  }
};

}  // namespace

// Errors raised before the caller is resolved are answered without a caller, so a 42501 there
// would map to 401.
http::Response Service::handle(const http::Request& req) {
  access::Caller caller;
  bool have_caller = false;
  try {
    std::string_view path = req.path;
    if (path.substr(0, kPrefix.size()) != kPrefix) throw ApiError(404, "PGRST125", "Invalid path specified in request URL");
    path.remove_prefix(kPrefix.size());
    // Each profile header may be absent or "public"; any other schema gives 406 PGRST106.
    for (auto h : {"accept-profile", "content-profile"}) {
      auto prof = req.header(h);
      if (!prof.empty() && prof != "public")
        throw ApiError(406, "PGRST106", "The schema must be one of the following: public",
                       "Invalid schema: " + std::string(prof));
    }
    // caller_for_ may throw ApiError, such as 401 for a bad token; have_caller then stays false.
    caller = caller_for_(req);
    have_caller = true;
    Handler h{engine_, registry_, bus_, opts_, req, caller};

    // Matches "/rpc/NAME" with no further slash. "/rpc/" alone and "/rpc/a/b" fall through to the
    // table check, which rejects them with 404.
    if (path.size() > 5 && path.substr(0, 5) == "/rpc/" && path.find('/', 5) == std::string_view::npos) {
      if (req.method != "POST" && req.method != "GET" && req.method != "HEAD")
        throw ApiError(405, "PGRST117", "Unsupported HTTP method: " + req.method);
      return h.rpc(path.substr(5));
    }
    // A table path is exactly one segment: "/contacts" passes, while "/" and "/contacts/x" give
    // 404 PGRST125.
    if (path.size() < 2 || path[0] != '/' || path.find('/', 1) != std::string_view::npos)
      throw ApiError(404, "PGRST125", "Invalid path specified in request URL");
    // The tests show that unknown tables and server-only tables both come back as 404 PGRST205
    // from this lookup.
    const Table& t = rest_table(registry_.catalog, path.substr(1));
    if (req.method == "GET") return h.read(t, false);
    if (req.method == "HEAD") return h.read(t, true);
    if (req.method == "POST") return h.insert(t);
    if (req.method == "PATCH") return h.update(t);
    if (req.method == "DELETE") return h.remove(t);
    throw ApiError(405, "PGRST117", "Unsupported HTTP method: " + req.method);
  } catch (const ApiError& e) {
    auto r = error_response(e, have_caller ? &caller : nullptr);
    // HEAD responses never carry a body, error responses included.
    if (req.method == "HEAD") r.body.clear();
    return r;
  } catch (const std::exception& e) {
    // Unexpected exceptions are logged with method and path and answered with a generic 500 XX000,
    // with no caller and so no status remapping.
    std::cerr << "rest: internal error on " << req.method << " " << req.path << ": " << e.what() << "\n";
    return error_response(ApiError(500, "XX000", "Internal server error"), nullptr);
  }
}

}  // namespace kt::rest
