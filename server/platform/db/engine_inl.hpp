#pragma once
#include <thread>

namespace kt::db {

template <class Fn>
auto with_transaction(Engine& engine, bool write, Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
  for (int attempt = 0;; ++attempt) {
    auto conn = engine.acquire();
    conn->begin(write);
    try {
      if constexpr (std::is_void_v<decltype(fn(*conn))>) {
        fn(*conn);
        conn->commit();
        return;
      } else {
        auto r = fn(*conn);
        conn->commit();
        return r;
      }
    } catch (const DbError& e) {
      if (conn->in_transaction()) conn->rollback();
      if (e.code == "40001" && attempt < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 << attempt));
        continue;
      }
      throw;
    } catch (...) {
      if (conn->in_transaction()) conn->rollback();
      throw;
    }
  }
}

}  // namespace kt::db
