// Tables, the document view, row policies and the write rules that keep documents trustworthy.
#include <algorithm>
#include <set>

#include "lib/invoice/decimal.hpp"
#include "modules/finance/domain/dates.hpp"
#include "modules/finance/domain/numbering.hpp"
#include "modules/finance/domain/totals.hpp"
#include "modules/finance/finance.hpp"
#include "modules/finance/rows.hpp"
#include "platform/access/policies.hpp"
#include "platform/core/error.hpp"
#include "platform/data/rows.hpp"

namespace kt::modules::finance {

using catalog::Action;
using catalog::Column;
using catalog::col;
using catalog::Default;
using catalog::Predicate;
using catalog::Type;

namespace {

// Depth of live TrustedWrite guards on this thread. A counter lets nested guards end without
// clearing each other; thread_local keeps one thread's trusted write from unlocking another
// thread's.
thread_local int t_trusted = 0;


// Both are HTTP 400. The codes are the SQL states for check violation and raised exception, which
// the tests match on.
ApiError check_violation(const std::string& msg) { return ApiError(400, "23514", msg); }
ApiError frozen(const std::string& msg) { return ApiError(400, "P0001", msg); }

// Columns only the finance procedures write.
const std::set<std::string, std::less<>> kServerColumns = {"status",    "number",    "finalized_at", "hash",
                                                            "prev_hash", "chain_seq", "cancels_id",   "issuer"};
// Columns of a finalised document that later steps may still change (dunning, Part of its own).
const std::set<std::string, std::less<>> kMutableWhenFinal = {"dunning_level", "updated_at"};

// With a number such as "R-001" the text reads "Der Beleg R-001 ist finalisiert …"; without one,
// the number and its space are left out.
std::string frozen_text(const json::object& doc) {
  std::string n = rows::text(doc, "number");
  return "Der Beleg" + (n.empty() ? std::string() : " " + n) +
         " ist finalisiert und lässt sich nicht mehr ändern — Korrektur nur per Storno.";
}

// Queries the transaction directly, so kinds are found regardless of the caller's row policy.
bool is_custom_kind(Context& ctx, const std::string& ws, const std::string& key) {
  return !ctx.tx.query("SELECT 1 FROM document_types WHERE workspace_id = ? AND key = ?", {ws, key}).empty();
}

void require_kind(Context& ctx, const std::string& ws, const std::string& kind) {
  // Built-in kinds pass without a query; anything else must be a document_types row of the same
  // workspace.
  if (domain::builtin_kind(kind) || is_custom_kind(ctx, ws, kind)) return;
  throw check_violation("Unbekannte Belegart „" + kind + "\".");
}

// ---- documents_fin ------------------------------------------------------------------------

void fill_document_defaults(Context& ctx, json::object& row) {
  // Runs at the end of the insert hook and fills only null or missing fields, so client-supplied
  // values survive. If the workspace cannot be read, nothing is filled.
  std::string ws = rows::text(row, "workspace_id");
  auto w = rows::workspace(ctx, ws);
  if (!w) return;  // the foreign key refuses the row
  std::string kind = rows::text(row, "doc_type");
  bool payable = rows::payable_kind(kind);
  // Falls back to 14 days when the workspace has no default_payment_days.
  std::int64_t days = rows::integer(*w, "default_payment_days", 14);
  if (payable && rows::is_null(row, "due_date")) {
    // The due date is the issue date plus the payment days. If add_days yields empty text,
    // due_date stays null.
    std::string due = domain::add_days(rows::text(row, "issue_date"), static_cast<int>(days));
    if (!due.empty()) row["due_date"] = due;
  }
  if (payable && rows::is_null(row, "payment_terms")) {
    std::string terms = rows::text(*w, "default_payment_terms");
    // With 30 days and no workspace text this gives "Zahlbar innerhalb von 30 Tagen ohne Abzug.".
    row["payment_terms"] =
        terms.empty() ? "Zahlbar innerhalb von " + std::to_string(days) + " Tagen ohne Abzug." : terms;
  }
  // Quotes get their own closing line and payable kinds get thanks. Order confirmations, delivery
  // notes and cancellations keep a null outro.
  if (rows::is_null(row, "outro")) {
    if (kind == "quote") row["outro"] = "Wir freuen uns auf Ihren Auftrag.";
    else if (payable) row["outro"] = "Vielen Dank für Ihren Auftrag!";
  }
  auto notes = row.find("legal_notes");
  // Missing, non-array and empty legal_notes all count as none. Since the column defaults to an
  // empty array, this is the usual case on insert.
  bool no_notes = notes == row.end() || !notes->value().is_array() || notes->value().as_array().empty();
  if (no_notes && rows::boolean(*w, "small_business")) {
    std::string note = rows::text(*w, "small_business_note");
    if (note.empty()) note = rows::kSmallBusinessNote;
    // The small-business note is the workspace's own text or kSmallBusinessNote, stored as a
    // one-element array.
    row["legal_notes"] = json::array{json::value(note)};
  }
}

// Write hook of documents_fin. old_row is set on update and delete, and row on insert and update;
// the hook may change row in place. `trusted` is true while a TrustedWrite guard lives on this
// thread.
void document_rules(catalog::WriteHookContext& h, Action a, const json::object* old_row, json::object* row) {
  Context& ctx = h.ctx;
  bool trusted = TrustedWrite::active();
  if (a == Action::del) {
    // A non-draft is never deleted, whoever calls, trusted or server.
    if (rows::text(*old_row, "status") != "draft") throw frozen(frozen_text(*old_row));
    return;
  }
  if (a == Action::update) {
    // On a non-draft each key sent must equal its stored value, be in kMutableWhenFinal, or be the
    // hash being sealed. Server rights alone change nothing here.
    if (rows::text(*old_row, "status") != "draft") {
      // The hash is written once, right after finalising, by the procedure itself.
      bool sealing = trusted && rows::is_null(*old_row, "hash");
      for (const auto& kv : *row) {
        auto it = old_row->find(kv.key());
        bool same = it != old_row->end() && it->value() == kv.value();
        if (same || kMutableWhenFinal.count(kv.key()) || (sealing && kv.key() == "hash")) continue;
        throw frozen(frozen_text(*old_row));
      }
    } else if (!trusted) {
      for (const auto& kv : *row) {
        auto it = old_row->find(kv.key());
        if (it != old_row->end() && it->value() == kv.value()) continue;
        if (kServerColumns.count(kv.key()) || kv.key() == "workspace_id")
          throw ApiError(400, "P0001", "Die Spalte " + std::string(kv.key()) +
                                           " setzt der Server (beim Finalisieren oder Stornieren).");
      }
    }
    // A changed kind is revalidated, and only trusted code may turn a row into a cancellation.
    if (rows::text(*row, "doc_type") != rows::text(*old_row, "doc_type")) {
      if (rows::text(*row, "doc_type") == "cancellation" && !trusted)
        throw check_violation("Stornos entstehen nur durch Stornieren eines Belegs.");
      require_kind(ctx, rows::text(*row, "workspace_id"), rows::text(*row, "doc_type"));
    }
    (*row)["updated_at"] = catalog::now_timestamp();
    return;
  }
  // insert; a bulk insert sends null for keys other rows have: those get their defaults.
  catalog::apply_defaults(h.table, *row, false);
  if (!trusted) {
    // Runs after the defaults, so an omitted status becomes "draft" and passes.
    if (rows::text(*row, "status") != "draft") throw ApiError(400, "P0001", "Neue Belege sind Entwürfe.");
    for (const auto& c : kServerColumns) {
      // status is checked above. issuer defaults to an empty object, which is never null, so it is
      // tested below for being a non-empty object instead.
      if (c == "status" || c == "issuer") continue;
      if (!rows::is_null(*row, c))
        throw ApiError(400, "P0001", "Die Spalte " + c + " setzt der Server (beim Finalisieren oder Stornieren).");
    }
    if (auto it = row->find("issuer"); it != row->end() && it->value().is_object() && !it->value().as_object().empty())
      throw ApiError(400, "P0001", "Die Spalte issuer setzt der Server (beim Finalisieren oder Stornieren).");
    if (rows::text(*row, "doc_type") == "cancellation")
      throw check_violation("Stornos entstehen nur durch Stornieren eines Belegs.");
  }
  // Kind and currency checks apply to trusted inserts as well.
  require_kind(ctx, rows::text(*row, "workspace_id"), rows::text(*row, "doc_type"));
  std::string cur = rows::text(*row, "currency");
  // "EUR" passes; "eur", "EURO" or an empty value are refused.
  if (cur.size() != 3 || !std::all_of(cur.begin(), cur.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    throw check_violation("Die Währung muss ein Code aus drei Großbuchstaben sein (z. B. EUR).");
  // Only user callers are recorded; server inserts keep created_by null unless they set it.
  if (ctx.caller.is_user() && rows::is_null(*row, "created_by")) (*row)["created_by"] = ctx.caller.user_id;
  // Runs last, so defaults are derived from an already validated kind and workspace.
  fill_document_defaults(ctx, *row);
}

// ---- document_items -----------------------------------------------------------------------

void require_draft_parent(Context& ctx, const std::string& document_id) {
  // Reads the parent straight from the transaction. A missing parent returns quietly, and a null
  // status counts as not a draft.
  auto r = ctx.tx.query("SELECT status, number FROM documents_fin WHERE id = ?", {document_id});
  if (r.empty()) return;  // the foreign key refuses the row
  auto status = std::get_if<std::string>(&r.rows[0][0]);
  if (status && *status == "draft") return;
  json::object doc;
  // The number is copied only when it is text, so the message omits it when the parent has none.
  if (auto n = std::get_if<std::string>(&r.rows[0][1])) doc["number"] = *n;
  throw frozen(frozen_text(doc));
}

void item_rules(catalog::WriteHookContext& h, Action a, const json::object* old_row, json::object* row) {
  Context& ctx = h.ctx;
  // The old parent must be a draft on update and delete. On insert or a parent change the new
  // parent is checked too, so items can neither leave nor enter a finalised document. A delete
  // stops after the first check.
  if (old_row) require_draft_parent(ctx, rows::text(*old_row, "document_id"));
  if (!row) return;
  std::string doc_id = rows::text(*row, "document_id");
  if (!old_row || doc_id != rows::text(*old_row, "document_id")) require_draft_parent(ctx, doc_id);
  // Defaults come before validation, so an omitted quantity ("1") and discount ("0") pass.
  if (a == Action::insert) catalog::apply_defaults(h.table, *row, false);

  auto q = invoice::Decimal::parse(rows::decimal_text(*row, "quantity"));
  // "0.5" passes. "0", "-1" and "1.1234567" (seven decimals) are refused.
  if (!q || q->units <= 0 || q->scale > 6)
    throw check_violation("Die Menge muss eine Zahl größer als 0 sein (höchstens sechs Nachkommastellen).");
  auto d = invoice::Decimal::parse(rows::decimal_text(*row, "discount_percent"));
  // The limit is 100 scaled to the discount's decimals: "12.5" has 125 units against 1000,
  // "100.00" has 10000 against 10000 and passes, "100.01" fails. The scale > 4 test short-circuits
  // first, so the power stays at most 10^4.
  if (!d || d->units < 0 || d->scale > 4 || d->units > invoice::Decimal::parse("100")->units * [&] {
        __int128 p = 1;
        for (int i = 0; i < d->scale; ++i) p *= 10;
        return p;
      }())
    throw check_violation("Der Rabatt muss zwischen 0 und 100 % liegen.");
  // ±10^14 cents. A missing or unparsable price reads as 0.
  std::int64_t price = rows::integer(*row, "unit_price_net_cents", 0);
  if (price > 100'000'000'000'000LL || price < -100'000'000'000'000LL)
    throw check_violation("Der Einzelpreis liegt außerhalb des zulässigen Bereichs.");

  if (a == Action::insert) {
    // Only on insert: the item's category follows the workspace's small_business flag, looked up
    // with server rights through the parent document. Updates keep what they are given.
    if (rows::is_null(*row, "tax_category")) {
      auto ws = ctx.tx.query("SELECT workspace_id FROM documents_fin WHERE id = ?", {doc_id}).scalar_text();
      auto w = ws ? rows::workspace(ctx, *ws) : std::nullopt;
      (*row)["tax_category"] = w && rows::boolean(*w, "small_business") ? "small_business" : "standard";
    }
    if (rows::is_null(*row, "position"))
      (*row)["position"] =
          ctx.tx.query("SELECT count(*) FROM document_items WHERE document_id = ?", {doc_id}).scalar_int().value_or(0);
  }
  // Checked on insert and update, after any default was filled.
  if (!domain::valid_tax_category(rows::text(*row, "tax_category")))
    throw check_violation("Unbekannte Steuerkategorie „" + rows::text(*row, "tax_category") + "\".");
}

// ---- tax_rates ----------------------------------------------------------------------------

void tax_rate_rules(catalog::WriteHookContext& h, Action, const json::object*, json::object* row) {
  // Deletes pass unchecked.
  if (!row) return;
  Context& ctx = h.ctx;
  std::string cat = rows::text(*row, "category");
  if (!domain::valid_tax_category(cat)) throw check_violation("Unbekannte Steuerkategorie „" + cat + "\".");
  auto rate = invoice::Decimal::parse(rows::decimal_text(*row, "rate"));
  // The upper limit is 100 at the rate's own scale: "19" is 19 ≤ 100 and "19.50" is 1950 ≤ 10000.
  // Three decimals, negative values and "100.01" are refused.
  if (!rate || rate->negative() || rate->scale > 2 || rate->units > 100 * (rate->scale == 0 ? 1 : rate->scale == 1 ? 10 : 100))
    throw check_violation("Der Steuersatz muss zwischen 0 und 100 % liegen (höchstens zwei Nachkommastellen).");
  std::string from = rows::text(*row, "valid_from"), to = rows::text(*row, "valid_to");
  // Dates are compared as text, which orders correctly for YYYY-MM-DD. An empty valid_to means
  // open-ended and is never "before".
  if (!to.empty() && to < from) throw check_violation("„Gültig bis\" liegt vor „Gültig ab\".");
  std::string id = rows::text(*row, "id");
  auto server = access::Caller::server_caller();
  Context sctx{server, ctx.tx, ctx.catalog, ctx.changes};
  // Excludes the row's own id so an update does not clash with itself. Server rights make every
  // rate of the workspace visible.
  Predicate same{"t.workspace_id = ? AND t.category = ? AND t.id <> ?", {rows::text(*row, "workspace_id"), cat, id}};
  for (const auto& other : data::select(sctx, h.table, same))
    if (domain::periods_overlap(from, to, rows::text(other, "valid_from"), rows::text(other, "valid_to")))
      throw ApiError(409, "23P01",
                     "Für diese Kategorie gilt in dem Zeitraum bereits ein Satz. Befriste zuerst den bestehenden — "
                     "sonst wäre nicht mehr bestimmbar, welcher auf einer Rechnung steht.");
}

// ---- number_ranges ------------------------------------------------------------------------

void range_rules(catalog::WriteHookContext& h, Action a, const json::object* old_row, json::object* row) {
  Context& ctx = h.ctx;
  if (a == Action::del) {
    // A range can be deleted only while its counter is 0.
    if (rows::integer(*old_row, "current_value", 0) > 0)
      throw frozen("Ein Nummernkreis, aus dem schon Nummern vergeben wurden, bleibt bestehen — sonst würden "
                   "Nummern doppelt vergeben.");
    return;
  }
  std::string ws = rows::text(*row, "workspace_id"), kind = rows::text(*row, "doc_type");
  if (a == Action::update) {
    // Workspace, kind and year identify the range and are fixed after insert.
    for (const char* c : {"workspace_id", "doc_type", "year"})
      if (old_row->at(c) != row->at(c))
        throw frozen(std::string("Die Spalte ") + c + " eines Nummernkreises lässt sich nicht ändern.");
    // The counter may stay or rise: 5 to 7 passes, 7 to 5 is refused.
    if (rows::integer(*row, "current_value", 0) < rows::integer(*old_row, "current_value", 0))
      throw ApiError(400, "P0001",
                     "Der Zähler lässt sich nur erhöhen — ihn zu senken würde doppelte Belegnummern erzeugen und ist "
                     "nach GoBD unzulässig.");
  } else {
    // On insert the kind must exist, the pattern defaults per kind and the counter starts at 0.
    require_kind(ctx, ws, kind);
    if (rows::is_null(*row, "pattern")) (*row)["pattern"] = domain::default_pattern(kind);
    if (rows::is_null(*row, "current_value")) (*row)["current_value"] = 0;
    if (rows::integer(*row, "current_value", 0) < 0) throw check_violation("Der Zähler kann nicht negativ sein.");
  }
  std::int64_t year = rows::integer(*row, "year", 0);
  // The year and pattern checks apply to both insert and update.
  if (year < 1900 || year > 9999) throw check_violation("Das Jahr muss vierstellig sein.");
  std::string pattern = rows::text(*row, "pattern");
  if (!domain::has_counter(pattern)) throw check_violation("Das Nummernmuster braucht einen Zähler wie {NNNN}.");
  if (pattern.size() > 100) throw check_violation("Das Nummernmuster ist zu lang.");
}

// ---- document_types and document_fields ---------------------------------------------------

bool valid_key(const std::string& k) {
  // Two to 39 characters, starting with a lowercase letter: "aufmass" passes; "Aufmass", "1a" and
  // "a-b" fail.
  if (k.size() < 2 || k.size() > 39 || k[0] < 'a' || k[0] > 'z') return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Order matters: format first, then a collision with a built-in kind (409 / 23505, as for
// "invoice"), then the fixed key on update. Duplicate custom keys are left to the unique
// workspace/key constraint.
void type_rules(catalog::WriteHookContext&, Action a, const json::object* old_row, json::object* row) {
  if (!row) return;
  std::string key = rows::text(*row, "key");
  if (!valid_key(key)) throw check_violation("Der Schlüssel einer Belegart besteht aus a–z, 0–9 und _ (2 bis 39 Zeichen).");
  if (domain::builtin_kind(key)) throw ApiError(409, "23505", "Diesen Typ gibt es schon.");
  if (old_row && rows::text(*old_row, "key") != key)
    throw frozen("Der Schlüssel einer Belegart lässt sich nicht ändern.");
  std::string label = rows::text(*row, "label");
  // Labels that are empty or hold only spaces, tabs and newlines are refused.
  if (label.find_first_not_of(" \t\n") == std::string::npos)
    throw check_violation("Die Bezeichnung darf nicht leer sein.");
  // A null or empty pattern falls back to the shared custom-kind pattern, which must itself
  // contain a counter.
  if (rows::is_null(*row, "number_pattern") || rows::text(*row, "number_pattern").empty())
    (*row)["number_pattern"] = std::string(domain::kCustomKindPattern);
  if (!domain::has_counter(rows::text(*row, "number_pattern")))
    throw check_violation("Das Nummernmuster braucht einen Zähler wie {NNNN}.");
  if (a == Action::update) (*row)["updated_at"] = catalog::now_timestamp();
}

void field_rules(catalog::WriteHookContext&, Action, const json::object*, json::object* row) {
  if (!row) return;
  if (!valid_key(rows::text(*row, "key")))
    throw check_violation("Der Schlüssel eines Felds besteht aus a–z, 0–9 und _ (2 bis 39 Zeichen).");
  // Options are checked as a list of strings whatever the field type.
  static const std::set<std::string, std::less<>> kTypes = {"text", "multiline", "number", "date", "select"};
  if (!kTypes.count(rows::text(*row, "field_type"))) throw check_violation("Unbekannter Feldtyp.");
  auto it = row->find("options");
  // Null or missing options become an empty list before the element check.
  if (it == row->end() || it->value().is_null()) (*row)["options"] = json::array();
  else if (!it->value().is_array()) throw check_violation("Die Auswahl-Optionen müssen eine Liste sein.");
  for (const auto& o : row->at("options").as_array())
    if (!o.is_string()) throw check_violation("Die Auswahl-Optionen müssen Texte sein.");
}

// ---- payments -----------------------------------------------------------------------------

void payment_rules(catalog::WriteHookContext& h, Action, const json::object*, json::object* row) {
  if (!row) return;
  // Zero, negative or missing amounts are refused.
  if (rows::integer(*row, "amount_cents", 0) <= 0) throw check_violation("Der Betrag einer Zahlung muss größer als 0 sein.");
  // One query loads the document's workspace, status and kind, and counts documents whose
  // cancels_id points at it.
  auto r = h.ctx.tx.query(
      "SELECT d.workspace_id, d.status, d.doc_type, (SELECT count(*) FROM documents_fin c WHERE c.cancels_id = d.id) "
      "FROM documents_fin d WHERE d.id = ?",
      {rows::text(*row, "document_id")});
  if (r.empty()) return;  // the foreign key refuses the row
  // Non-text cells, such as NULL, read as empty strings.
  auto text = [&](int i) { auto s = std::get_if<std::string>(&r.rows[0][static_cast<std::size_t>(i)]); return s ? *s : std::string(); };
  // The payment's workspace must be the document's, so a payment cannot be filed in another
  // workspace than its document.
  if (text(0) != rows::text(*row, "workspace_id"))
    throw check_violation("Die Zahlung gehört zu einem Beleg eines anderen Bereichs.");
  if (text(1) != "finalized") throw check_violation("Zahlungen lassen sich nur für finalisierte Belege erfassen.");
  if (text(2) == "cancellation" || !rows::payable_kind(text(2)))
    throw check_violation("Für diese Belegart werden keine Zahlungen erfasst.");
  auto cancelled = std::get_if<std::int64_t>(&r.rows[0][3]);
  // Any document pointing at this one through cancels_id marks it as cancelled.
  if (cancelled && *cancelled > 0) throw check_violation("Der Beleg ist storniert; Zahlungen lassen sich nicht mehr erfassen.");
}

// ---- the view -----------------------------------------------------------------------------

void view_rules(catalog::WriteHookContext&, Action, const json::object*, json::object*) {
  // Every write to the view is refused, whoever the caller.
  throw ApiError(405, "PGRST205", "documents_view wird nur gelesen; geschrieben wird documents_fin.");
}

catalog::Policy read_only(catalog::Policy base) {
  return [base](const access::Caller& c, Action a, std::string_view alias) -> Predicate {
    // Users may only read. The server gets the base select filter for any action, so server jobs
    // can write, e.g. the chain_checks rows.
    if (a != Action::select) return c.is_server() ? base(c, Action::select, alias) : Predicate::deny();
    return base(c, a, alias);
  };
}

// Derived columns; `today` is the engine's current date.
std::string view_sql(std::string_view today, std::string_view true_lit, std::string_view false_lit) {
  // The paid subquery is inlined in each expression that needs it.
  const std::string paid = "COALESCE((SELECT SUM(p.amount_cents) FROM payments p WHERE p.document_id = d.id), 0)";
  // Must list the same kinds as rows::payable_kind, or the view and the procedures would disagree
  // about what is payable.
  const std::string payable = "d.doc_type NOT IN ('quote', 'order_confirmation', 'delivery_note', 'cancellation')";
  // Cases are tried in order. For total 11900: paid 11900 → paid; paid 5000 with a past due date →
  // overdue; paid 5000 not yet due → partial. A total of 0 never becomes paid. Only finalised
  // cancellations join as c, and the unique cancels_id keeps each row to one match.
  return "CREATE VIEW documents_view AS SELECT d.*, " + paid + " AS paid_cents, "
         "CASE WHEN c.id IS NOT NULL OR NOT (" + payable + ") THEN 0 ELSE d.total_gross_cents - " + paid +
         " END AS open_cents, "
         "CASE WHEN d.status <> 'finalized' THEN 'draft' "
         "WHEN c.id IS NOT NULL OR d.doc_type = 'cancellation' THEN 'cancelled' "
         "WHEN NOT (" + payable + ") THEN 'open' "
         "WHEN d.total_gross_cents - " + paid + " <= 0 AND d.total_gross_cents > 0 THEN 'paid' "
         "WHEN d.due_date IS NOT NULL AND d.due_date < " + std::string(today) + " AND d.total_gross_cents - " + paid +
         " > 0 THEN 'overdue' "
         "WHEN " + paid + " > 0 THEN 'partial' ELSE 'open' END AS effective_status, "
         "CASE WHEN c.id IS NOT NULL THEN " + std::string(true_lit) + " ELSE " + std::string(false_lit) +
         " END AS is_cancelled, c.number AS cancelled_by_number "
         "FROM documents_fin d LEFT JOIN documents_fin c ON c.cancels_id = d.id AND c.status = 'finalized'";
}

// The German rates with their history (the temporary cut of the second half of 2020 included).
struct SeedRate {
  // Text rows for seed_workspace; the empty string marks an absent value.
  const char* category;
  const char* rate;
  const char* from;
  const char* to;  // "" = open-ended
  const char* label;
  const char* note;
};
// Per category the periods follow one another without overlap, as tax_rate_rules requires.
const SeedRate kSeedRates[] = {
    {"standard", "19", "2007-01-01", "2020-06-30", "19 %", ""},
    {"standard", "16", "2020-07-01", "2020-12-31", "16 % (2. Halbjahr 2020)", "befristete Senkung 2020"},
    {"standard", "19", "2021-01-01", "", "19 %", ""},
    {"reduced", "7", "1983-07-01", "2020-06-30", "7 %", ""},
    {"reduced", "5", "2020-07-01", "2020-12-31", "5 % (2. Halbjahr 2020)", "befristete Senkung 2020"},
    {"reduced", "7", "2021-01-01", "", "7 %", ""},
    {"zero", "0", "1968-01-01", "", "0 % Ausfuhr", ""},
    {"exempt", "0", "1968-01-01", "", "0 % steuerfrei (§4)", ""},
    {"reverse_charge", "0", "1968-01-01", "", "0 % Reverse Charge (§13b)", ""},
    {"intra_community", "0", "1968-01-01", "", "0 % innergemeinschaftlich", ""},
    {"small_business", "0", "1968-01-01", "", "0 % Kleinunternehmer (§19)", ""},
};

// Fires on every membership insert; seed_workspace returns early once a workspace is seeded.
void seed_hook(catalog::WriteHookContext& h, Action a, const json::object*, json::object* row) {
  if (a != Action::insert || !row) return;
  seed_workspace(h.ctx, rows::text(*row, "workspace_id"));
}

}  // namespace

// Scope guard: finance procedures hold one while writing rows that document_rules must trust.
TrustedWrite::TrustedWrite() { ++t_trusted; }
TrustedWrite::~TrustedWrite() { --t_trusted; }
bool TrustedWrite::active() { return t_trusted > 0; }

void seed_workspace(Context& ctx, const std::string& ws) {
  if (ws.empty()) return;
  auto r = ctx.tx.query("SELECT seeded_at FROM finance_state WHERE workspace_id = ?", {ws});
  // A finance_state row with seeded_at set means the rates exist already.
  if (!r.empty() && !db::is_null(r.rows[0][0])) return;
  if (ctx.tx.query("SELECT 1 FROM workspaces WHERE id = ?", {ws}).empty()) return;
  auto server = access::Caller::server_caller();
  // Inserted with server rights through data::insert, so tax_rate_rules validate each seed like
  // any other rate.
  Context sctx{server, ctx.tx, ctx.catalog, ctx.changes};
  std::vector<json::object> seeds;
  for (const auto& s : kSeedRates) {
    json::object o{{"workspace_id", ws}, {"category", s.category}, {"rate", s.rate},
                   {"valid_from", s.from}, {"label", s.label}};
    // Tests the first character, so "" becomes null.
    o["valid_to"] = *s.to ? json::value(s.to) : json::value(nullptr);
    o["note"] = *s.note ? json::value(s.note) : json::value(nullptr);
    seeds.push_back(std::move(o));
  }
  data::insert(sctx, *ctx.catalog.find("tax_rates"), std::move(seeds));
  // On conflict only seeded_at is updated, so an existing chain head (last_seq, last_hash) is
  // kept.
  ctx.tx.query(
      "INSERT INTO finance_state (workspace_id, last_seq, last_hash, seeded_at) VALUES (?, 0, '', ?) "
      "ON CONFLICT (workspace_id) DO UPDATE SET seeded_at = excluded.seeded_at",
      {ws, catalog::now_timestamp()});
}

void register_schema(Registry& reg) {
  const catalog::Catalog* cat = &reg.catalog;
  {
    catalog::Table t;
    t.name = "documents_fin";
    t.module = "finance";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("doc_type", Type::text, false, Default::of("invoice")),
        col("number", Type::text),
        col("status", Type::text, false, Default::of("draft")),
        col("issue_date", Type::date, false, Default::current_date()),
        col("delivery_date", Type::date),
        col("due_date", Type::date),
        col("currency", Type::text, false, Default::of("EUR")),
        col("contact_id", Type::uuid),
        col("company_id", Type::uuid),
        col("recipient", Type::json, false, Default::of(json::object())),
        col("issuer", Type::json, false, Default::of(json::object())),
        col("intro", Type::text),
        col("outro", Type::text),
        col("payment_terms", Type::text),
        col("legal_notes", Type::json, false, Default::of(json::array())),
        col("custom_fields", Type::json, false, Default::of(json::object())),
        col("design", Type::json, false, Default::of(json::object())),
        col("total_net_cents", Type::integer, false, Default::of(0)),
        col("total_tax_cents", Type::integer, false, Default::of(0)),
        col("total_gross_cents", Type::integer, false, Default::of(0)),
        col("tax_groups", Type::json, false, Default::of(json::array())),
        col("finalized_at", Type::timestamp),
        col("hash", Type::text),
        col("prev_hash", Type::text),
        col("chain_seq", Type::integer),
        col("cancels_id", Type::uuid),
        col("dunning_level", Type::integer, false, Default::of(0)),
        col("created_by", Type::uuid),
        col("created_at", Type::timestamp, false, Default::current_time()),
        col("updated_at", Type::timestamp, false, Default::current_time()),
    };
    // restrict on cancels_id: a cancelled document cannot be deleted while its cancellation
    // exists.
    t.foreign_keys = {
        {"documents_fin_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade},
        {"documents_fin_cancels_id_fkey", "cancels_id", "documents_fin", "id", catalog::OnDelete::restrict},
    };
    // The conditions exempt nulls: drafts without a number, documents that cancel nothing and
    // unchained rows never collide.
    t.uniques = {
        {"documents_fin_workspace_id_number_key", {"workspace_id", "number"}, "number IS NOT NULL"},
        {"documents_fin_cancels_id_key", {"cancels_id"}, "cancels_id IS NOT NULL"},
        {"documents_fin_workspace_id_chain_seq_key", {"workspace_id", "chain_seq"}, "chain_seq IS NOT NULL"},
    };
    t.indexes = {{"documents_fin_workspace_id_created_at_idx", {"workspace_id", "created_at"}, ""}};
    t.policy = access::workspace_rows("invoices");
    t.hooks = {document_rules};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "document_items";
    t.module = "finance";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("document_id", Type::uuid, false),
        col("position", Type::integer, false),
        col("description", Type::text, false, Default::of("")),
        col("quantity", Type::decimal, false, Default::of("1")),
        col("unit", Type::text, false, Default::of("Stück")),
        col("unit_price_net_cents", Type::integer, false, Default::of(0)),
        col("discount_percent", Type::decimal, false, Default::of("0")),
        col("tax_category", Type::text, false),
        col("line_net_cents", Type::integer, false, Default::of(0)),
        col("created_at", Type::timestamp, false, Default::current_time()),
    };
    t.foreign_keys = {
        {"document_items_document_id_fkey", "document_id", "documents_fin", "id", catalog::OnDelete::cascade}};
    t.indexes = {{"document_items_document_id_idx", {"document_id", "position"}, ""}};
    // Items follow the access of their parent document.
    t.policy = access::parent_rows("document_id", "documents_fin", cat);
    t.hooks = {item_rules};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "payments";
    t.module = "finance";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("document_id", Type::uuid, false),
        col("amount_cents", Type::integer, false),
        col("paid_on", Type::date, false, Default::current_date()),
        col("note", Type::text),
        col("created_at", Type::timestamp, false, Default::current_time()),
    };
    t.foreign_keys = {
        {"payments_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade},
        {"payments_document_id_fkey", "document_id", "documents_fin", "id", catalog::OnDelete::restrict},
    };
    t.indexes = {{"payments_document_id_idx", {"document_id"}, ""}};
    t.policy = access::workspace_rows("invoices");
    t.hooks = {payment_rules};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "tax_rates";
    t.module = "finance";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("category", Type::text, false),
        col("rate", Type::decimal, false),
        col("valid_from", Type::date, false),
        col("valid_to", Type::date),
        col("label", Type::text, false, Default::of("")),
        col("note", Type::text),
        col("created_at", Type::timestamp, false, Default::current_time()),
    };
    t.foreign_keys = {{"tax_rates_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade}};
    t.indexes = {{"tax_rates_workspace_id_category_idx", {"workspace_id", "category", "valid_from"}, ""}};
    t.policy = access::workspace_rows("");
    t.hooks = {tax_rate_rules};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "number_ranges";
    t.module = "finance";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("doc_type", Type::text, false),
        col("year", Type::integer, false),
        col("pattern", Type::text, false),
        col("current_value", Type::integer, false),
        col("created_at", Type::timestamp, false, Default::current_time()),
    };
    t.foreign_keys = {
        {"number_ranges_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade}};
    // One counter per workspace, kind and year.
    t.uniques = {{"number_ranges_workspace_id_doc_type_year_key", {"workspace_id", "doc_type", "year"}, ""}};
    t.policy = access::workspace_rows("");
    t.hooks = {range_rules};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "document_types";
    t.module = "finance";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("key", Type::text, false),
        col("label", Type::text, false),
        col("plural", Type::text),
        col("number_pattern", Type::text, false),
        col("sort", Type::integer, false, Default::of(0)),
        col("active", Type::boolean, false, Default::of(true)),
        col("updated_at", Type::timestamp, false, Default::current_time()),
    };
    t.foreign_keys = {
        {"document_types_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade}};
    t.uniques = {{"document_types_workspace_id_key_key", {"workspace_id", "key"}, ""}};
    t.policy = access::workspace_rows("");
    t.hooks = {type_rules};
    reg.table(std::move(t));
  }
  {
    catalog::Table t;
    t.name = "document_fields";
    t.module = "finance";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("doc_type", Type::text, false),
        col("key", Type::text, false),
        col("label", Type::text, false),
        col("field_type", Type::text, false, Default::of("text")),
        col("options", Type::json, false, Default::of(json::array())),
        col("required", Type::boolean, false, Default::of(false)),
        col("sort", Type::integer, false, Default::of(0)),
        col("active", Type::boolean, false, Default::of(true)),
        col("created_at", Type::timestamp, false, Default::current_time()),
    };
    t.foreign_keys = {
        {"document_fields_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade}};
    t.uniques = {{"document_fields_workspace_id_doc_type_key_key", {"workspace_id", "doc_type", "key"}, ""}};
    t.policy = access::workspace_rows("");
    t.hooks = {field_rules};
    reg.table(std::move(t));
  }
  {
    // Per workspace: the head of the audit chain (locked while a number is drawn) and whether
    // the tax rates were seeded.
    catalog::Table t;
    t.name = "finance_state";
    t.module = "finance";
    t.primary_key = {"workspace_id"};
    t.columns = {
        col("workspace_id", Type::uuid, false),
        col("last_seq", Type::integer, false, Default::of(0)),
        col("last_hash", Type::text, false, Default::of("")),
        col("seeded_at", Type::timestamp),
    };
    t.foreign_keys = {
        {"finance_state_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade}};
    // Only server callers reach this table.
    t.server_only = true;
    t.policy = access::server_only();
    reg.table(std::move(t));
  }
  {
    // Results of the daily chain check; members with settings rights read them.
    catalog::Table t;
    t.name = "chain_checks";
    t.module = "finance";
    t.columns = {
        col("id", Type::uuid, false, Default::gen_uuid()),
        col("workspace_id", Type::uuid, false),
        col("checked_at", Type::timestamp, false, Default::current_time()),
        col("ok", Type::boolean, false),
        col("documents", Type::integer, false, Default::of(0)),
        col("broken_document_id", Type::uuid),
        col("message", Type::text, false, Default::of("")),
    };
    t.foreign_keys = {
        {"chain_checks_workspace_id_fkey", "workspace_id", "workspaces", "id", catalog::OnDelete::cascade}};
    t.indexes = {{"chain_checks_workspace_id_checked_at_idx", {"workspace_id", "checked_at"}, ""}};
    t.policy = read_only(access::workspace_rows("settings"));
    reg.table(std::move(t));
  }
  {
    // Read side of documents_fin with payments and cancellation folded in (a SQL view).
    catalog::Table t;
    t.name = "documents_view";
    t.module = "finance";
    t.view = true;
    // Copies the documents_fin columns, so that table must be registered first. Defaults are
    // dropped because the view is never inserted into.
    t.columns = reg.catalog.find("documents_fin")->columns;
    t.columns.push_back(col("paid_cents", Type::integer, false));
    t.columns.push_back(col("open_cents", Type::integer, false));
    t.columns.push_back(col("effective_status", Type::text, false));
    t.columns.push_back(col("is_cancelled", Type::boolean, false));
    t.columns.push_back(col("cancelled_by_number", Type::text));
    for (auto& c : t.columns) c.def = {};
    t.policy = read_only(access::workspace_rows("invoices"));
    t.hooks = {view_rules};
    reg.table(std::move(t));
  }

  // New workspaces get their tax rates with the owner's membership.
  if (auto* members = reg.catalog.find_mut("workspace_members")) members->hooks.push_back(seed_hook);

  // Tables are created in foreign-key order, and the view last. It comes in two spellings:
  // date('now') with 1/0 booleans, and to_char(CURRENT_DATE, 'YYYY-MM-DD') with true/false.
  reg.migration(Migration{
      "finance", 1, "documents, items, payments, rates, ranges, kinds, fields, chain",
      [](const catalog::Catalog& c, const db::Dialect& d) {
        std::vector<MigrationStep> s;
        for (const char* t : {"documents_fin", "document_items", "payments", "tax_rates", "number_ranges",
                              "document_types", "document_fields", "finance_state", "chain_checks"})
          s.push_back(steps::create_table(c, d, t, 1));
        s.push_back(steps::sql(d, view_sql("date('now')", "1", "0"), view_sql("to_char(CURRENT_DATE, 'YYYY-MM-DD')", "true", "false")));
        return s;
      }});
  // Workspaces that existed before this module get their rates now.
  reg.migration(Migration{"finance", 2, "seed tax rates of existing workspaces",
                          [](const catalog::Catalog& c, const db::Dialect&) {
                            MigrationStep step;
                            step.sql_text = "seed tax_rates v1";
                            // Runs under server rights with its own change recorder.
                            // seed_workspace skips seeded workspaces, so running it again adds
                            // nothing.
                            step.run = [&c](db::Connection& conn) {
                              auto server = access::Caller::server_caller();
                              changes::Recorder rec;
                              Context ctx{server, conn, c, rec};
                              for (auto& row : conn.query("SELECT id FROM workspaces").rows)
                                if (auto id = std::get_if<std::string>(&row[0])) seed_workspace(ctx, *id);
                            };
                            return std::vector<MigrationStep>{step};
                          }});
}

}  // namespace kt::modules::finance
