/*
 * Reads typed values out of row objects with lenient fallbacks for missing or mistyped keys, and
 * looks up a workspace row under server rights.
 */
#include "modules/finance/rows.hpp"

#include <charconv>

#include "lib/invoice/decimal.hpp"
#include "platform/data/rows.hpp"

namespace kt::modules::finance::rows {

std::string text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  // A missing key or a non-string value both give an empty string.
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

std::int64_t integer(const json::object& o, std::string_view key, std::int64_t fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  const auto& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(v.get_uint64());
  // Doubles are truncated toward zero, so 12.9 becomes 12.
  if (v.is_double()) return static_cast<std::int64_t>(v.get_double());
  if (v.is_string()) {
    std::int64_t out = fallback;
    auto s = v.get_string();
    // from_chars leaves `out` untouched when no digits parse, so "abc" yields the fallback. A
    // leading number is still taken: "12abc" gives 12.
    std::from_chars(s.data(), s.data() + s.size(), out);
    return out;
  }
  return fallback;
}

bool boolean(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  if (it->value().is_bool()) return it->value().get_bool();
  // Integers count as booleans by non-zero value; strings and other types are false.
  if (it->value().is_int64()) return it->value().get_int64() != 0;
  return false;
}

bool is_null(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  // A missing key counts as null, so callers treat absent and explicit null alike.
  return it == o.end() || it->value().is_null();
}

std::string decimal_text(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) {
    char buf[64];
    // A double is printed in fixed notation and normalised through Decimal, so 1.5 becomes the
    // text of Decimal "1.5" rather than an exponent form.
    auto r = std::to_chars(buf, buf + sizeof buf, v.get_double(), std::chars_format::fixed);
    if (r.ec == std::errc()) {
      auto d = invoice::Decimal::parse(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
      if (d) return d->plain();
    }
  }
  // Null, bool, objects and arrays give an empty string.
  return {};
}

std::string decimal_text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : decimal_text(it->value());
}

const json::object& object(const json::object& o, std::string_view key) {
  // Returns a reference to a static empty object when the key is absent or not an object, so
  // callers always get a usable reference.
  static const json::object empty;
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? it->value().get_object() : empty;
}

bool payable_kind(std::string_view k) {
  // Custom workspace kinds are not listed here, so they count as payable.
  return k != "quote" && k != "order_confirmation" && k != "delivery_note" && k != "cancellation";
}

std::optional<json::object> workspace(Context& ctx, const std::string& id) {
  const auto* t = ctx.catalog.find("workspaces");
  if (!t || id.empty()) return std::nullopt;
  auto server = access::Caller::server_caller();
  // A server context on the caller's transaction, so the caller's row policy cannot hide the
  // workspace and the read sees uncommitted rows.
  Context sctx{server, ctx.tx, ctx.catalog, ctx.changes};
  auto r = data::select(sctx, *t, catalog::Predicate{"t.id = ?", {id}});
  if (r.empty()) return std::nullopt;
  return r[0];
}

}  // namespace kt::modules::finance::rows
