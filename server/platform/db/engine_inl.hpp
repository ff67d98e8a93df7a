/*
 * Default single-transaction write and the with_transaction helper. with_transaction sends write
 * work through Engine::write, which an engine may override to batch, and runs reads itself on a
 * pooled connection inside a read transaction. Both paths retry the whole unit when a DbError
 * carries code 40001.
 */
#pragma once
#include <optional>
#include <thread>
#include <type_traits>

namespace kt::db {

// By default each call gets its own connection and write transaction. On any throw the transaction
// is rolled back if it is still open, and the exception passes on.
inline void Engine::write(const std::function<void(Connection&)>& fn) {
  auto conn = acquire();
  conn->begin(true);
  try {
    fn(*conn);
    conn->commit();
  } catch (...) {
    if (conn->in_transaction()) conn->rollback();
    throw;
  }
}

template <class Fn>
auto with_transaction(Engine& engine, bool write, Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
  using R = decltype(fn(std::declval<Connection&>()));
  // Up to five retries follow the first attempt, sleeping 2, 4, 8, 16 and 32 ms. A sixth 40001 is
  // thrown.
  for (int attempt = 0;; ++attempt) {
    try {
      if (write) {
        // Writes go through the engine so that concurrent writers can share one commit.
        if constexpr (std::is_void_v<R>) {
          engine.write([&](Connection& c) { fn(c); });
          return;
        } else if constexpr (std::is_reference_v<R>) {
          // A reference result is carried out of the lambda by address, so it must refer to
          // something that outlives the transaction.
          std::remove_reference_t<R>* r = nullptr;
          engine.write([&](Connection& c) { r = &fn(c); });
          return static_cast<R>(*r);
        } else {
          // optional lets R be returned without R having to be default-constructible.
          std::optional<R> r;
          engine.write([&](Connection& c) { r.emplace(fn(c)); });
          return std::move(*r);
        }
      }
      auto conn = engine.acquire();
      conn->begin(false);
      try {
        if constexpr (std::is_void_v<R>) {
          fn(*conn);
          conn->commit();
          return;
        } else {
          auto r = fn(*conn);
          conn->commit();
          return r;
        }
      } catch (...) {
        // The read transaction is undone before the exception reaches the retry check below, so a
        // retry starts on a fresh connection.
        if (conn->in_transaction()) conn->rollback();
        throw;
      }
    } catch (const DbError& e) {
      if (e.code == "40001" && attempt < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 << attempt));
        continue;
      }
      throw;
    }
  }
}

}  // namespace kt::db
