// recalc_document, check_invoice_ready, finalize_document and cancel_document.
#include <algorithm>

#include "lib/invoice/decimal.hpp"
#include "modules/finance/domain/dates.hpp"
#include "modules/finance/domain/numbering.hpp"
#include "modules/finance/domain/readiness.hpp"
#include "modules/finance/domain/totals.hpp"
#include "modules/finance/finance.hpp"
#include "modules/finance/rows.hpp"
#include "platform/access/memberships.hpp"
#include "platform/core/error.hpp"
#include "platform/data/rows.hpp"

namespace kt::modules::finance {

using catalog::Predicate;

namespace {

// Server-side context: shares the caller's transaction, catalog and change set but acts as the
// server caller, so require_right returns at once and load_for passes its sign-in check. `caller`
// is declared before `ctx`, so it is already constructed when `ctx` is initialised from it.
struct ServerCtx {
  access::Caller caller = access::Caller::server_caller();
  Context ctx;
  explicit ServerCtx(Context& c) : ctx{caller, c.tx, c.catalog, c.changes} {}
};

// Looks a table up in the catalog by name and dereferences the result without checking it.
const catalog::Table& table(Context& ctx, std::string_view name) { return *ctx.catalog.find(name); }

// Reads `p_document_id` from the call arguments. A missing key, a non-string value or a value that
// is not a valid UUID all give 400 with SQLSTATE 22023.
std::string document_id_arg(const json::object& a) {
  auto it = a.find("p_document_id");
  if (it == a.end() || !it->value().is_string() || !catalog::valid_uuid(it->value().get_string()))
    throw ApiError(400, "22023", "p_document_id muss die Id eines Belegs sein.");
  return std::string(it->value().get_string());
}

// The document as the caller may read it; 404 otherwise (also for other workspaces' documents).
json::object load_for(Context& ctx, const std::string& id) {
  // Only server and signed-in user callers get past this point; any other caller gets 401.
  if (!ctx.caller.is_server() && !ctx.caller.is_user())
    throw ApiError(401, "42501", "permission denied: sign-in required");
  access::ensure_memberships(ctx.tx, ctx.caller);
  // The select runs with the caller's own context, so the document is found only if that caller
  // may see its row.
  auto r = data::select(ctx, table(ctx, "documents_fin"), Predicate{"t.id = ?", {id}});
  if (r.empty()) throw ApiError(404, "P0002", "Beleg nicht gefunden.");
  return r[0];
}

// The server caller skips the check. Anyone else needs `action` on "invoices" in the document's
// own workspace, or gets 403 with the given message.
void require_right(Context& ctx, const json::object& doc, std::string_view action, const std::string& message) {
  if (ctx.caller.is_server()) return;
  if (!ctx.caller.can(rows::text(doc, "workspace_id"), "invoices", action)) throw ApiError(403, "42501", message);
}

// Full item rows, ordered by position and then by creation time; a missing position counts as 0.
// Stable sorting keeps the select's order when both keys tie. chain_state and cancel_document
// depend on this order.
std::vector<json::object> items_of(Context& sctx, const std::string& doc_id) {
  auto items = data::select(sctx, table(sctx, "document_items"), Predicate{"t.document_id = ?", {doc_id}});
  std::stable_sort(items.begin(), items.end(), [](const json::object& a, const json::object& b) {
    auto pa = rows::integer(a, "position", 0), pb = rows::integer(b, "position", 0);
    return pa != pb ? pa < pb : rows::text(a, "created_at") < rows::text(b, "created_at");
  });
  return items;
}

// The columns totals and readiness need, read without rendering whole rows (recalc runs after
// every keystroke-sized edit, on documents with hundreds of lines).
std::vector<json::object> lines_of(Context& sctx, const std::string& doc_id) {
  // Quantity and discount are cast to text so decimals arrive as strings. The SQL ordering matches
  // items_of, and recalc pairs row i with totals.line_net_cents[i] by that order.
  auto r = sctx.tx.query(
      "SELECT id, position, description, CAST(quantity AS TEXT), unit_price_net_cents, CAST(discount_percent AS TEXT), "
      "tax_category, line_net_cents FROM document_items WHERE document_id = ? ORDER BY position, created_at",
      {doc_id});
  // Turns a database value into JSON text: strings pass through, integers become digit strings,
  // doubles go through decimal_text, and anything else becomes null.
  auto text = [](const db::Value& v) {
    if (auto s = std::get_if<std::string>(&v)) return json::value(*s);
    if (auto i = std::get_if<std::int64_t>(&v)) return json::value(std::to_string(*i));
    if (auto d = std::get_if<double>(&v)) return json::value(rows::decimal_text(json::value(*d)));
    return json::value(nullptr);
  };
  // Integer columns: a double is truncated toward zero, and null or text gives 0.
  auto integer = [](const db::Value& v) -> std::int64_t {
    if (auto i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    return 0;
  };
  std::vector<json::object> out;
  out.reserve(r.rows.size());
  // The column indexes here must follow the SELECT list above; reordering one without the other
  // mixes up fields.
  for (const auto& row : r.rows)
    out.push_back(json::object{{"id", text(row[0])},
                               {"position", integer(row[1])},
                               {"description", text(row[2])},
                               {"quantity", text(row[3])},
                               {"unit_price_net_cents", integer(row[4])},
                               {"discount_percent", text(row[5])},
                               {"tax_category", text(row[6])},
                               {"line_net_cents", integer(row[7])}});
  return out;
}

// Loads every tax rate of the workspace with no date filter; domain::compute picks the rate by the
// date passed to it.
std::vector<domain::Rate> rates_of(Context& sctx, const std::string& ws) {
  std::vector<domain::Rate> out;
  for (auto& r : data::select(sctx, table(sctx, "tax_rates"), Predicate{"t.workspace_id = ?", {ws}}))
    out.push_back({rows::text(r, "category"), rows::decimal_text(r, "rate"), rows::text(r, "valid_from"),
                   rows::text(r, "valid_to"), rows::text(r, "label"), rows::text(r, "note")});
  return out;
}

// The delivery date decides the rate when it is set. For example, an empty delivery date with
// issue date 2024-03-01 uses the issue date.
std::string rate_date(const json::object& doc) {
  std::string d = rows::text(doc, "delivery_date");
  return d.empty() ? rows::text(doc, "issue_date") : d;
}

// Maps stored lines to domain lines in order, so the index of each result line matches its item. A
// TotalsError becomes a 400 ApiError, which readiness catches.
domain::Totals totals_of(const std::vector<json::object>& items, const std::vector<domain::Rate>& rates,
                         const std::string& date) {
  std::vector<domain::Line> lines;
  lines.reserve(items.size());
  for (const auto& i : items)
    lines.push_back({rows::decimal_text(i, "quantity"), rows::integer(i, "unit_price_net_cents", 0),
                     rows::decimal_text(i, "discount_percent"), rows::text(i, "tax_category")});
  try {
    return domain::compute(lines, rates, date);
  } catch (const domain::TotalsError& e) {
    throw ApiError(400, "22023", e.what());
  }
}

// Tax groups as JSON; `note` appears only when it is non-empty, so recalc compares with stored
// groups in this same shape.
json::array groups_json(const std::vector<domain::Group>& groups) {
  json::array out;
  for (const auto& g : groups) {
    json::object o{{"tax_category", g.category}, {"rate", g.rate},      {"net", g.net_cents},
                   {"tax", g.tax_cents},         {"gross", g.gross_cents}};
    if (!g.note.empty()) o["note"] = g.note;
    out.push_back(std::move(o));
  }
  return out;
}

// What finalising reads once and hands on.
struct Loaded {
  // Items as lines_of returned them, with line_net_cents already updated by recalc.
  std::vector<json::object> items;
  // The workspace's rates, reused by readiness so they are not read twice.
  std::vector<domain::Rate> rates;
};

// Writes line amounts and totals of a draft; returns the fresh document row.
json::object recalc(Context& sctx, const json::object& doc, Loaded* keep = nullptr) {
  std::string id = rows::text(doc, "id");
  // Line i here and totals.line_net_cents[i] refer to the same item, because both keep the order
  // of this vector.
  auto items = lines_of(sctx, id);
  auto rates = rates_of(sctx, rows::text(doc, "workspace_id"));
  auto totals = totals_of(items, rates, rate_date(doc));
  TrustedWrite trusted;
  const auto& items_table = table(sctx, "document_items");
  // Only items whose stored line amount differs from the computed one are written, so an unchanged
  // draft causes no item writes.
  for (std::size_t i = 0; i < items.size(); ++i)
    if (rows::integer(items[i], "line_net_cents", 0) != totals.line_net_cents[i]) {
      data::update(sctx, items_table, data::by_primary_key(items_table, items[i]),
                   json::object{{"line_net_cents", totals.line_net_cents[i]}});
      // Keeps the in-memory copy equal to the stored row, so the Loaded handed to finalize sees
      // current amounts.
      items[i]["line_net_cents"] = totals.line_net_cents[i];
    }
  if (keep) {
    keep->items = std::move(items);
    keep->rates = std::move(rates);
  }
  json::object patch{{"total_net_cents", totals.net_cents},
                     {"total_tax_cents", totals.tax_cents},
                     {"total_gross_cents", totals.gross_cents},
                     {"tax_groups", groups_json(totals.groups)}};
  // The header is written only if some total or the groups differ from the row. Otherwise the
  // given row is returned unchanged.
  bool changed = false;
  for (const auto& kv : patch)
    if (!doc.contains(kv.key()) || doc.at(kv.key()) != kv.value()) changed = true;
  if (!changed) return doc;
  const auto& docs = table(sctx, "documents_fin");
  // The update returns the written rows; the first one is the refreshed document.
  return data::update(sctx, docs, data::by_primary_key(docs, doc), patch).at(0);
}

// Reads the document through documents_view, the shape each procedure returns. An absent row gives
// 404.
json::object view_row(Context& sctx, const std::string& id) {
  auto r = data::select(sctx, table(sctx, "documents_view"), Predicate{"t.id = ?", {id}});
  if (r.empty()) throw ApiError(404, "P0002", "Beleg nicht gefunden.");
  return r[0];
}

// Joins with a single space and leaves out empty parts: "Ada" and "" give "Ada".
std::string joined(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

// Recipient snapshot: from the chosen contact (and its company) when those tables exist,
// else what the draft carries.
json::object recipient_snapshot(Context& sctx, const json::object& doc) {
  // The draft's own recipient, returned as it is when neither the contact nor the company can be
  // found.
  json::object snap = rows::object(doc, "recipient");
  std::string ws = rows::text(doc, "workspace_id");
  // Looks up a row of the same workspace. It gives nothing when the table is not in the catalog,
  // the id is empty or no row matches.
  auto find = [&](std::string_view tname, const std::string& id) -> std::optional<json::object> {
    const auto* t = sctx.catalog.find(tname);
    if (!t || id.empty()) return std::nullopt;
    auto r = data::select(sctx, *t, Predicate{"t.id = ? AND t.workspace_id = ?", {id, ws}});
    if (r.empty()) return std::nullopt;
    return r[0];
  };
  auto contact = find("contacts", rows::text(doc, "contact_id"));
  // The contact's company wins over the document's company_id, which is used only when the contact
  // has none or no contact was found.
  std::string company_id = contact ? rows::text(*contact, "company_id") : std::string();
  if (company_id.empty()) company_id = rows::text(doc, "company_id");
  auto company = find("companies", company_id);
  if (!contact && !company) return snap;

  json::object address;
  if (contact) address = rows::object(*contact, "address");
  // The contact's address is preferred; the company's address is used only when the contact gives
  // an empty one.
  if (address.empty() && company) address = rows::object(*company, "address");
  // The snapshot is built fresh instead of merged into the draft's recipient, so every key starts
  // empty.
  json::object out{{"company", ""}, {"name", ""}, {"email", ""}, {"vat_id", ""}};
  if (company) {
    std::string legal = rows::text(*company, "legal_name");
    // The legal name is preferred; the display name is used only when the legal name is empty.
    out["company"] = legal.empty() ? rows::text(*company, "name") : legal;
    out["vat_id"] = rows::text(*company, "vat_id");
  }
  if (contact) {
    out["name"] = joined(rows::text(*contact, "first_name"), rows::text(*contact, "last_name"));
    out["email"] = rows::text(*contact, "email");
  }
  json::object addr;
  // Only these four address keys are copied, each read through rows::text.
  for (const char* k : {"street", "zip", "city", "country"}) addr[k] = rows::text(address, k);
  out["address"] = std::move(addr);
  return out;
}

// Issuer snapshot: the company profile without its images (they are large and not part of
// what the document states), plus the legal status.
json::object issuer_snapshot(const json::object& ws) {
  // Copies the company object from the workspace row, then adds legal form and the small-business
  // flag.
  json::object out = rows::object(ws, "company");
  out.erase("logo");
  out.erase("badge");
  out["legal_form"] = rows::text(ws, "legal_form");
  out["small_business"] = rows::boolean(ws, "small_business");
  return out;
}

// For the issuer, address fields are read from the flat object itself. For the recipient they come
// from the nested `address`, and the name is the company unless that is empty or only spaces, in
// which case the person's name is used.
domain::Party party_of(const json::object& o, bool issuer) {
  domain::Party p;
  const json::object& addr = issuer ? o : rows::object(o, "address");
  if (issuer) {
    p.name = rows::text(o, "name");
  } else {
    p.name = rows::text(o, "company");
    if (p.name.find_first_not_of(' ') == std::string::npos) p.name = rows::text(o, "name");
  }
  p.street = rows::text(addr, "street");
  p.zip = rows::text(addr, "zip");
  p.city = rows::text(addr, "city");
  p.country = rows::text(addr, "country");
  p.vat_id = rows::text(o, "vat_id");
  p.tax_number = rows::text(o, "tax_number");
  p.email = rows::text(o, "email");
  return p;
}

// `loaded`: items and rates already read in this transaction; `ws_out` / `recipient_out` receive
// the workspace row and the recipient snapshot for the caller to reuse.
domain::Readiness readiness(Context& sctx, const json::object& doc, const Loaded* loaded = nullptr,
                            json::object* ws_out = nullptr, json::object* recipient_out = nullptr) {
  // A missing workspace row gives an empty object, so the small-business flag and all issuer
  // fields are read from nothing.
  auto ws = rows::workspace(sctx, rows::text(doc, "workspace_id")).value_or(json::object());
  // With `loaded`, the items are copied from what recalc read; otherwise they are queried again.
  auto items = loaded ? loaded->items : lines_of(sctx, rows::text(doc, "id"));
  auto recipient = recipient_snapshot(sctx, doc);
  domain::ReadyInput in;
  in.kind = rows::text(doc, "doc_type");
  in.status = rows::text(doc, "status");
  in.issue_date = rows::text(doc, "issue_date");
  in.delivery_date = rows::text(doc, "delivery_date");
  in.due_date = rows::text(doc, "due_date");
  in.small_business = rows::boolean(ws, "small_business");
  in.issuer = party_of(issuer_snapshot(ws), true);
  in.recipient = party_of(recipient, false);
  // The outputs are filled before totals are tried, so the caller receives them even when totals
  // fail.
  if (ws_out) *ws_out = ws;
  if (recipient_out) *recipient_out = recipient;
  for (const auto& i : items) in.items.push_back({rows::text(i, "description"), rows::text(i, "tax_category")});
  // A totals failure does not throw. check_ready runs without groups and gross, the error is added
  // as a problem, and the result is forced to not ready.
  try {
    auto totals = totals_of(items, loaded ? loaded->rates : rates_of(sctx, rows::text(doc, "workspace_id")), rate_date(doc));
    in.groups = totals.groups;
    in.gross_cents = totals.gross_cents;
  } catch (const ApiError& e) {
    auto r = domain::check_ready(in);
    r.problems.push_back(e.what());
    r.ready = false;
    return r;
  }
  return domain::check_ready(in);
}

// Flattens a Readiness into {ready, problems, hints, warnings}, each list as an array of strings.
json::value readiness_json(const domain::Readiness& r) {
  auto arr = [](const std::vector<std::string>& v) {
    json::array a;
    for (const auto& s : v) a.push_back(json::value(s));
    return a;
  };
  return json::object{{"ready", r.ready}, {"problems", arr(r.problems)}, {"hints", arr(r.hints)}, {"warnings", arr(r.warnings)}};
}

// ---- the audit chain ----------------------------------------------------------------------

const char* const kChainHeader[] = {
    "id",         "workspace_id",      "doc_type",        "number",          "status",        "issue_date",
    "delivery_date", "due_date",       "currency",        "contact_id",      "company_id",    "recipient",
    "issuer",     "intro",             "outro",           "payment_terms",   "legal_notes",   "custom_fields",
    "design",     "total_net_cents",   "total_tax_cents", "total_gross_cents", "tax_groups",  "finalized_at",
    "prev_hash",  "chain_seq",         "cancels_id"};
// Item fields covered by the hash, in a fixed order.
const char* const kChainItem[] = {"id",       "position",             "description",      "quantity", "unit",
                                  "unit_price_net_cents", "discount_percent", "tax_category", "line_net_cents"};

// Rewrites decimals with Decimal::plain and timestamps with normalize_timestamp, so seal and
// check_chain hash equal values alike, however the driver returned them. Unknown columns, nulls
// and values that fail to parse are left as given.
json::value canonical_value(const catalog::Table& t, std::string_view column, const json::value& v) {
  const auto* c = t.column(column);
  if (!c || v.is_null()) return v;
  if (c->type == catalog::Type::decimal) {
    auto d = invoice::Decimal::parse(rows::decimal_text(v));
    return d ? json::value(d->plain()) : v;
  }
  if (c->type == catalog::Type::timestamp && v.is_string()) {
    auto ts = catalog::normalize_timestamp(v.get_string());
    return ts ? json::value(*ts) : v;
  }
  return v;
}

// The state a document's hash covers: its header (without the hash itself and the columns
// that may still change) and its items in order.
json::object chain_state(Context& sctx, const json::object& doc) {
  // Every header key of kChainHeader is present in the state, with null for one the row lacks, so
  // all hashed states have the same keys.
  const auto& docs = table(sctx, "documents_fin");
  const auto& items_t = table(sctx, "document_items");
  json::object state;
  for (const char* k : kChainHeader) {
    auto it = doc.find(k);
    state[k] = it == doc.end() ? json::value(nullptr) : canonical_value(docs, k, it->value());
  }
  json::array items;
  // Items are taken in items_of order, position then creation time, so moving a line changes the
  // hash.
  for (const auto& i : items_of(sctx, rows::text(doc, "id"))) {
    json::object o;
    for (const char* k : kChainItem) {
      auto it = i.find(k);
      o[k] = it == i.end() ? json::value(nullptr) : canonical_value(items_t, k, it->value());
    }
    items.push_back(std::move(o));
  }
  state["items"] = std::move(items);
  return state;
}

// A workspace that has never finalised starts at sequence 0 with an empty hash.
struct ChainHead {
  std::int64_t seq = 0;
  std::string hash;
};

// Takes the workspace's chain head under the write lock: finalisations of one workspace
// queue here, so numbers and links are handed out one after the other.
ChainHead lock_chain(Context& ctx, const std::string& ws) {
  // Creates the workspace's state row if it is missing. This makes the locking select below always
  // return one row for rows.at(0).
  ctx.tx.query("INSERT INTO finance_state (workspace_id, last_seq, last_hash) VALUES (?, 0, '') "
               "ON CONFLICT (workspace_id) DO NOTHING",
               {ws});
  auto r = ctx.tx.query("SELECT last_seq, last_hash FROM finance_state WHERE workspace_id = ?" +
                            std::string(ctx.tx.dialect().for_update()),
                        {ws});
  ChainHead h;
  // A value of another type leaves the default 0 or empty string in place.
  if (auto s = std::get_if<std::int64_t>(&r.rows.at(0)[0])) h.seq = *s;
  if (auto s = std::get_if<std::string>(&r.rows.at(0)[1])) h.hash = *s;
  return h;
}

// The year comes from the issue date and falls back to today's year when that gives 0.
std::string draw_number(Context& sctx, const json::object& doc) {
  std::string ws = rows::text(doc, "workspace_id"), kind = rows::text(doc, "doc_type");
  int year = domain::year_of(rows::text(doc, "issue_date"));
  if (year == 0) year = domain::year_of(domain::today_utc());
  // A workspace kind counts in its own range but always prints its current pattern.
  std::string custom_pattern;
  // Custom kinds read their pattern from document_types on each draw. When that row is absent,
  // kCustomKindPattern is used.
  if (!domain::builtin_kind(kind))
    custom_pattern = sctx.tx.query("SELECT number_pattern FROM document_types WHERE workspace_id = ? AND key = ?",
                                   {ws, kind})
                         .scalar_text()
                         .value_or(std::string(domain::kCustomKindPattern));
  const auto& ranges = table(sctx, "number_ranges");
  json::object fresh{{"workspace_id", ws}, {"doc_type", kind}, {"year", year}};
  if (!custom_pattern.empty()) fresh["pattern"] = custom_pattern;
  data::InsertOptions ignore;
  ignore.conflict = data::Conflict::ignore;
  ignore.on_conflict = {"workspace_id", "doc_type", "year"};
  // Creates the number range for (workspace, kind, year) on first use; an existing range is left
  // untouched by the ignore-on-conflict insert.
  data::insert(sctx, ranges, {fresh}, ignore);
  // Locks the range row for the rest of the transaction, so the value read here is the one
  // advanced below.
  auto r = sctx.tx.query("SELECT id, pattern, current_value FROM number_ranges WHERE workspace_id = ? AND doc_type = ? "
                         "AND year = ?" + std::string(sctx.tx.dialect().for_update()),
                         {ws, kind, static_cast<std::int64_t>(year)});
  std::string range_id = std::get<std::string>(r.rows.at(0)[0]);
  std::string pattern = custom_pattern.empty() ? std::get<std::string>(r.rows[0][1]) : custom_pattern;
  // The next value is the stored counter plus one. For example, current_value 41 gives 42,
  // formatted with the pattern and year.
  std::int64_t next = std::get<std::int64_t>(r.rows[0][2]) + 1;
  std::string number = domain::format_number(pattern, year, next);
  // A number already used in the workspace, for example by another kind sharing the same pattern,
  // gives 409. The throw comes before the update, so the counter is not advanced.
  if (!sctx.tx.query("SELECT 1 FROM documents_fin WHERE workspace_id = ? AND number = ?", {ws, number}).empty())
    throw ApiError(409, "23505",
                   "Die Nummer " + number + " ist in diesem Bereich schon vergeben. Passe das Format des "
                   "Nummernkreises an, damit jede Belegart eigene Nummern bekommt.");
  data::update(sctx, ranges, Predicate{"t.id = ?", {range_id}}, json::object{{"current_value", next}});
  return number;
}

// Numbers, freezes and chains a draft whose totals are current (read in this write transaction,
// which runs alone: writes are serialised). Snapshots: recipient and issuer to freeze, or none
// to keep what the draft carries. Returns the finalised row.
json::object seal(Context& sctx, const json::object& doc, const json::object* recipient, const json::object* issuer) {
  std::string ws = rows::text(doc, "workspace_id");
  // The chain head is locked before the number is drawn, so sequence, link and number are taken in
  // one order per workspace.
  ChainHead head = lock_chain(sctx, ws);
  std::vector<json::object> now{doc};

  // The first document of a workspace links to kGenesisHash; every later one links to the previous
  // head's hash, with chain_seq one higher.
  json::object patch{{"status", "finalized"},
                     {"number", draw_number(sctx, now[0])},
                     {"finalized_at", catalog::now_timestamp()},
                     {"chain_seq", head.seq + 1},
                     {"prev_hash", head.hash.empty() ? domain::kGenesisHash : head.hash}};
  if (recipient) patch["recipient"] = *recipient;
  if (issuer) patch["issuer"] = *issuer;
  const auto& docs = table(sctx, "documents_fin");
  TrustedWrite trusted;
  // The frozen values are written first, so the hash is computed over the row exactly as stored,
  // including number and finalized_at. `hash` is not in kChainHeader, so storing it afterwards
  // leaves the hashed state unchanged.
  auto sealed = data::update(sctx, docs, data::by_primary_key(docs, now[0]), patch).at(0);
  std::string hash = domain::state_hash(chain_state(sctx, sealed));
  auto out = data::update(sctx, docs, data::by_primary_key(docs, sealed), json::object{{"hash", hash}}).at(0);
  // Moves the workspace head to this document; the next seal links to it.
  sctx.tx.query("UPDATE finance_state SET last_seq = ?, last_hash = ? WHERE workspace_id = ?",
                {head.seq + 1, hash, ws});
  return out;
}

}  // namespace

// Needs the edit right and a draft. The recalculation runs as the server, and the refreshed view
// row is returned.
json::value recalc_document(Context& ctx, const json::object& a) {
  auto doc = load_for(ctx, document_id_arg(a));
  require_right(ctx, doc, "edit", "Keine Berechtigung, diesen Beleg zu ändern.");
  if (rows::text(doc, "status") != "draft")
    throw ApiError(400, "P0001", "Der Beleg " + rows::text(doc, "number") +
                                     " ist finalisiert und lässt sich nicht mehr ändern — Korrektur nur per Storno.");
  ServerCtx s(ctx);
  recalc(s.ctx, doc);
  return view_row(s.ctx, rows::text(doc, "id"));
}

// Needs only that the caller can read the document. Readiness then runs as the server and is
// answered as JSON, never as an error for missing data.
json::value check_invoice_ready(Context& ctx, const json::object& a) {
  auto doc = load_for(ctx, document_id_arg(a));
  ServerCtx s(ctx);
  return readiness_json(readiness(s.ctx, doc));
}

// The order matters: recalc makes totals current and fills `loaded`, and readiness then reuses
// those items and rates and also returns the workspace row and recipient snapshot used for
// freezing.
json::value finalize_document(Context& ctx, const json::object& a) {
  auto doc = load_for(ctx, document_id_arg(a));
  require_right(ctx, doc, "finalize", "Keine Berechtigung: Belege festschreiben darf nur, wer das Recht „festschreiben\" hat.");
  if (rows::text(doc, "status") != "draft")
    throw ApiError(409, "P0001", "Der Beleg " + rows::text(doc, "number") + " ist bereits finalisiert.");
  ServerCtx s(ctx);
  Loaded loaded;
  doc = recalc(s.ctx, doc, &loaded);
  json::object ws, recipient;
  auto ready = readiness(s.ctx, doc, &loaded, &ws, &recipient);
  if (!ready.ready) {
    std::string msg = "Noch nicht finalisierbar — Pflichtangaben fehlen:";
    // Each problem goes on its own line after a bullet, so the caller sees every missing detail at
    // once.
    for (const auto& p : ready.problems) msg += "\n· " + p;
    throw ApiError(400, "P0001", msg);
  }
  json::object issuer = issuer_snapshot(ws);
  auto sealed = seal(s.ctx, doc, &recipient, &issuer);
  return view_row(s.ctx, rows::text(sealed, "id"));
}

// Only finalised documents that are not themselves cancellations can be cancelled, and each only
// once. An existing document with cancels_id pointing here gives 409 naming its number.
json::value cancel_document(Context& ctx, const json::object& a) {
  auto doc = load_for(ctx, document_id_arg(a));
  require_right(ctx, doc, "finalize", "Keine Berechtigung: Stornieren darf nur, wer das Recht „festschreiben\" hat.");
  std::string id = rows::text(doc, "id");
  if (rows::text(doc, "status") != "finalized")
    throw ApiError(400, "P0001", "Nur finalisierte Belege lassen sich stornieren; einen Entwurf verwirfst du einfach.");
  if (rows::text(doc, "doc_type") == "cancellation")
    throw ApiError(400, "P0001", "Ein Storno-Beleg lässt sich nicht stornieren.");
  ServerCtx s(ctx);
  if (auto by = s.ctx.tx.query("SELECT number FROM documents_fin WHERE cancels_id = ?", {id}).scalar_text())
    throw ApiError(409, "P0001", "Der Beleg " + rows::text(doc, "number") + " ist bereits storniert durch " + *by + ".");

  TrustedWrite trusted;
  const auto& docs = table(s.ctx, "documents_fin");
  const auto& items_t = table(s.ctx, "document_items");
  // The cancellation is dated today and copies the original's frozen recipient and issuer, legal
  // notes and design. It links back through cancels_id.
  json::object head{{"workspace_id", rows::text(doc, "workspace_id")},
                    {"doc_type", "cancellation"},
                    {"issue_date", domain::today_utc()},
                    {"currency", rows::text(doc, "currency")},
                    {"recipient", rows::object(doc, "recipient")},
                    {"issuer", rows::object(doc, "issuer")},
                    {"intro", "Storno zu " + rows::text(doc, "number") + " vom " + rows::text(doc, "issue_date") + "."},
                    {"legal_notes", doc.at("legal_notes")},
                    {"design", doc.at("design")},
                    {"cancels_id", id}};
  for (const char* k : {"delivery_date", "contact_id", "company_id"}) head[k] = doc.at(k);
  // created_by is set only for user callers; a server call leaves it out.
  if (ctx.caller.is_user()) head["created_by"] = ctx.caller.user_id;
  auto created = data::insert(s.ctx, docs, {head}).at(0);
  std::string new_id = rows::text(created, "id");

  std::vector<json::object> items;
  // Items are copied with unit price and line amount negated, and quantity and discount kept. For
  // example, 3 × 1000 cents with a line of 3000 becomes unit price -1000 and line -3000.
  for (const auto& i : items_of(s.ctx, id))
    items.push_back(json::object{{"document_id", new_id},
                                 {"position", i.at("position")},
                                 {"description", i.at("description")},
                                 {"quantity", rows::decimal_text(i, "quantity")},
                                 {"unit", i.at("unit")},
                                 {"unit_price_net_cents", -rows::integer(i, "unit_price_net_cents", 0)},
                                 {"discount_percent", rows::decimal_text(i, "discount_percent")},
                                 {"tax_category", i.at("tax_category")},
                                 {"line_net_cents", -rows::integer(i, "line_net_cents", 0)}});
  // A document without items inserts no item rows.
  if (!items.empty()) data::insert(s.ctx, items_t, std::move(items));
  // The stored amounts negated, not recomputed: the cancellation mirrors the original exactly,
  // even when the rates table changed since.
  json::array groups;
  // Each tax group is copied with net, tax and gross negated; category, rate and note are kept,
  // and entries that are not objects are dropped.
  if (auto g = doc.find("tax_groups"); g != doc.end() && g->value().is_array())
    for (const auto& e : g->value().as_array()) {
      if (!e.is_object()) continue;
      json::object o = e.as_object();
      for (const char* k : {"net", "tax", "gross"}) o[k] = -rows::integer(o, k, 0);
      groups.push_back(std::move(o));
    }
  // The header totals are the original's stored totals negated, written before sealing so the hash
  // covers them.
  created = data::update(s.ctx, docs, data::by_primary_key(docs, created),
                         json::object{{"total_net_cents", -rows::integer(doc, "total_net_cents", 0)},
                                      {"total_tax_cents", -rows::integer(doc, "total_tax_cents", 0)},
                                      {"total_gross_cents", -rows::integer(doc, "total_gross_cents", 0)},
                                      {"tax_groups", std::move(groups)}})
                .at(0);
  // Sealed with no new snapshots, so the recipient and issuer copied from the original stay
  // frozen. No recalc or readiness check runs here.
  auto sealed = seal(s.ctx, created, nullptr, nullptr);
  return view_row(s.ctx, rows::text(sealed, "id"));
}

// Recomputes each chained document's state hash and passes it, with the stored hash and link, in
// chain_seq order to verify_chain together with the workspace head. A missing state row counts as
// head 0 with an empty hash.
domain::ChainReport check_chain(Context& ctx, const std::string& ws) {
  ServerCtx s(ctx);
  std::vector<json::object> docs =
      data::select(s.ctx, table(s.ctx, "documents_fin"), Predicate{"t.workspace_id = ? AND t.chain_seq IS NOT NULL", {ws}});
  std::sort(docs.begin(), docs.end(), [](const json::object& a, const json::object& b) {
    return rows::integer(a, "chain_seq", 0) < rows::integer(b, "chain_seq", 0);
  });
  std::vector<domain::Link> links;
  links.reserve(docs.size());
  for (const auto& d : docs)
    links.push_back({rows::integer(d, "chain_seq", 0), rows::text(d, "id"), rows::text(d, "number"), rows::text(d, "hash"),
                     rows::text(d, "prev_hash"), domain::state_hash(chain_state(s.ctx, d))});
  std::int64_t head_seq = 0;
  std::string head_hash;
  auto r = s.ctx.tx.query("SELECT last_seq, last_hash FROM finance_state WHERE workspace_id = ?", {ws});
  if (!r.empty()) {
    if (auto v = std::get_if<std::int64_t>(&r.rows[0][0])) head_seq = *v;
    if (auto v = std::get_if<std::string>(&r.rows[0][1])) head_hash = *v;
  }
  auto report = domain::verify_chain(links, head_seq, head_hash);
  // A finalised document outside the chain was finalised behind the server's back.
  if (report.ok) {
    auto stray = s.ctx.tx.query(
        "SELECT number FROM documents_fin WHERE workspace_id = ? AND status <> 'draft' AND chain_seq IS NULL", {ws});
    if (!stray.empty()) {
      report.ok = false;
      auto n = std::get_if<std::string>(&stray.rows[0][0]);
      report.message = "Der Beleg " + (n ? *n : std::string("ohne Nummer")) + " ist finalisiert, steht aber nicht in der Kette.";
    }
  }
  return report;
}

// Registers four procedures with the flags as given; check_chain is not among them.
void register_procedures(Registry& reg) {
  reg.procedure({"recalc_document", recalc_document, true, false});
  reg.procedure({"check_invoice_ready", check_invoice_ready, false, false});
  reg.procedure({"finalize_document", finalize_document, true, false});
  reg.procedure({"cancel_document", cancel_document, true, false});
}

}  // namespace kt::modules::finance
