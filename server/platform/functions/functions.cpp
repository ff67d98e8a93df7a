/*
 * Serves requests for registered functions at /functions/v1/<name>. The handler resolves the name,
 * identifies the caller, checks authorisation and body size, and runs the function with a
 * FunctionContext. It then turns exceptions into JSON error responses and cleans up the response
 * headers. FunctionContext::transaction runs a callback in a database transaction after ensuring
 * memberships, and publishes the recorded changes only once the transaction has returned.
 * register_diagnostics adds functions, a migration and a job that tests use to watch this path.
 */
#include "platform/functions/functions.hpp"

#include <unistd.h>

#include <iostream>

#include "platform/access/memberships.hpp"
#include "platform/jobs/scheduler.hpp"

namespace kt {

namespace json = boost::json;

// rec is cleared at the start of each run of the callback, so if it runs more than once, only the
// changes of the last run are flushed.
json::value FunctionContext::transaction(bool write, const std::function<json::value(Context&)>& fn) {
  changes::Recorder rec;
  json::value out = db::with_transaction(engine, write, [&](db::Connection& conn) {
    rec.clear();
    access::ensure_memberships(conn, caller);
    Context ctx{caller, conn, registry.catalog, rec};
    return fn(ctx);
  });
  // Reached only when with_transaction returns normally; if it throws, nothing recorded is
  // published.
  rec.flush(bus);
  return out;
}

// Memberships that are already loaded are kept as they are. Otherwise they are read over a
// connection acquired for this call.
void FunctionContext::load_memberships() {
  if (caller.memberships) return;
  auto conn = engine.acquire();
  access::load_memberships(*conn, caller);
}

// A parse error and a non-object body both become a 400 with code 22P02.
json::object FunctionContext::json_body(const http::Request& req) {
  boost::system::error_code ec;
  json::value v = json::parse(req.body, ec);
  if (ec || !v.is_object()) throw ApiError(400, "22P02", "Ungültige Anfrage: JSON-Objekt erwartet.");
  return std::move(v.as_object());
}

namespace functions {

// Error body shape: {"error": text}.
http::Response error(int status, std::string_view text) {
  return http::Response::json(status, json::serialize(json::object{{"error", text}}));
}

http::Response json_response(int status, const json::value& v) { return http::Response::json(status, json::serialize(v)); }

Service::Service(db::Engine& engine, const Registry& reg, changes::Bus& bus, Identify identify, Options opt,
                 net::Client* net, storage::Service* storage)
    : engine_(engine), reg_(reg), bus_(bus), identify_(std::move(identify)), opt_(opt), net_(net), storage_(storage) {}

namespace {
// Accepts 1 to 64 characters from lowercase letters, digits, '-' and '_', so "/functions/v1" alone
// resolves to an empty name and a 404.
bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}
}  // namespace

http::Response Service::handle(const http::Request& req) {
  std::string_view name = req.path;
  // 13 is the length of "/functions/v1". For example, "/functions/v1/diag-echo/" becomes
  // "diag-echo" once the slashes are stripped.
  if (name.starts_with("/functions/v1")) name.remove_prefix(13);
  if (name.starts_with("/")) name.remove_prefix(1);
  while (name.ends_with("/")) name.remove_suffix(1);
  const Function* f = valid_name(name) ? reg_.find_function(name) : nullptr;
  if (!f) return error(404, "Unbekannte Funktion.");

  // Only an ApiError from identify_ becomes a 401; any other exception is not caught here.
  access::Caller caller;
  try {
    caller = identify_(req);
  } catch (const ApiError&) {
    return error(401, "Nicht angemeldet.");
  }
  // A user is always admitted, and an anonymous caller only when the function allows it. Every
  // other caller kind gets a 401.
  if (!caller.is_user() && !(f->allow_anonymous && caller.kind == access::Caller::anonymous))
    return error(401, "Nicht angemeldet.");
  // The size is checked after authentication, so an unauthenticated oversized request gets a 401,
  // not a 413.
  if (req.body.size() > opt_.max_body_bytes) return error(413, "Die Anfrage ist zu groß.");

  http::Response res;
  try {
    FunctionContext ctx{caller, engine_, reg_, bus_, net_, storage_};
    res = f->fn(ctx, req);
  } catch (const ApiError& e) {
    // A status outside 400 to 599 becomes 500. For 5xx the details are only logged and the client
    // gets a generic message; for 4xx the error text is returned.
    int status = e.status >= 400 && e.status <= 599 ? e.status : 500;
    if (status >= 500) std::cerr << "function " << f->name << ": " << e.code << " " << e.what() << "\n";
    return error(status, status >= 500 ? "Interner Fehler." : e.what());
  } catch (const std::exception& e) {
    std::cerr << "function " << f->name << " failed: " << e.what() << "\n";
    return error(500, "Interner Fehler.");
  }
  // That header would make the client report a relay failure instead of our answer.
  std::erase_if(res.headers, [](const http::Header& h) {
    // Header names are lowercased before comparing, so any spelling of the name is removed.
    std::string n = h.name;
    for (auto& c : n) c = char(std::tolower((unsigned char)c));
    return n == "x-relay-error";
  });
  bool has_type = false;
  for (const auto& h : res.headers) {
    std::string n = h.name;
    for (auto& c : n) c = char(std::tolower((unsigned char)c));
    has_type = has_type || n == "content-type";
  }
  // A default type is added only when the body is non-empty and no Content-Type header was set, in
  // any case.
  if (!has_type && !res.body.empty()) res.set_header("Content-Type", "application/octet-stream");
  return res;
}

void register_diagnostics(Registry& reg) {
  // Needs a signed-in user. It echoes the caller, method, content type and body, and a body that
  // is not JSON is echoed as a string.
  reg.function(Function{"diag-echo", false, [](FunctionContext& ctx, const http::Request& req) {
                          json::value body;
                          boost::system::error_code ec;
                          body = json::parse(req.body, ec);
                          if (ec) body = json::string(req.body);
                          return json_response(200, json::object{{"user_id", ctx.caller.user_id},
                                                                 {"method", req.method},
                                                                 {"content_type", req.header("content-type")},
                                                                 {"body", body}});
                        }});
  // Open to anonymous callers. The status comes from an integer "status" field, 200 otherwise, and
  // a value outside 200 to 599 is refused with 400.
  reg.function(Function{"diag-respond", true, [](FunctionContext&, const http::Request& req) {
                          json::object b = FunctionContext::json_body(req);
                          int status = 200;
                          if (auto* s = b.if_contains("status"); s && s->is_int64()) status = int(s->as_int64());
                          if (status < 200 || status > 599) throw ApiError(400, "22023", "Ungültiger Status.");
                          std::string kind = "json", text;
                          if (auto* k = b.if_contains("kind"); k && k->is_string()) kind = std::string(k->as_string());
                          if (auto* t = b.if_contains("text"); t && t->is_string()) text = std::string(t->as_string());
                          http::Response r;
                          r.status = status;
                          // "json" answers through error(), so the text arrives as {"error":
                          // text}. "relay" sets the header that handle strips, and any unknown
                          // kind gives an empty response.
                          if (kind == "json") return error(status, text);
                          if (kind == "message") return json_response(status, json::object{{"message", text}});
                          if (kind == "html") r = http::Response::text(status, "<html><body>" + text + "</body></html>", "text/html");
                          else if (kind == "text") r = http::Response::text(status, text);
                          else if (kind == "pdf") r = http::Response::text(status, "%PDF-1.7\n" + text, "application/pdf");
                          else if (kind == "relay") {
                            r = http::Response::json(status, "{}");
                            r.set_header("x-relay-error", "true");
                          } else r = http::Response::empty(status);
                          return r;
                        }});
  // Exercises the generic 500 path: handle logs the message and the client never sees it.
  reg.function(Function{"diag-throw", false, [](FunctionContext&, const http::Request&) -> http::Response {
                          throw std::runtime_error("diagnostic failure with a secret detail");
                        }});
  // A job that records each run with the process that ran it, so that tests can watch servers
  // sharing one database run the schedule once per turn; "diag-job-runs" counts runs per process.
  reg.migration(Migration{"diagnostics", 1, "job runs", [](const catalog::Catalog&, const db::Dialect& d) {
                            // The same statement serves both dialect variants passed to
                            // steps::sql.
                            const char* sql = "CREATE TABLE diag_job_runs (server text NOT NULL, at text NOT NULL)";
                            return std::vector<MigrationStep>{steps::sql(d, sql, sql)};
                          }});
  reg.job(Job{"diag-count", std::chrono::seconds(1), -1, [](JobContext& ctx) {
                ctx.transaction(true, [](Context& c) {
                  // Each run stores the process id as text together with a timestamp.
                  c.tx.query("INSERT INTO diag_job_runs (server, at) VALUES (?, ?)",
                             {std::to_string(::getpid()), catalog::now_timestamp()});
                  return json::value();
                });
              }});
  // Counts runs per process id and reports this server's own pid, so a test can tell which server
  // answered.
  reg.function(Function{"diag-job-runs", false, [](FunctionContext& ctx, const http::Request&) {
                          json::value runs = ctx.transaction(false, [](Context& c) {
                            json::object out;
                            auto r = c.tx.query("SELECT server, count(*) FROM diag_job_runs GROUP BY server");
                            for (const auto& row : r.rows)
                              out[std::get<std::string>(row[0])] = std::get<std::int64_t>(row[1]);
                            return json::value(out);
                          });
                          return json_response(200, json::object{{"pid", ::getpid()}, {"runs", runs}});
                        }});
}

}  // namespace functions
}  // namespace kt
